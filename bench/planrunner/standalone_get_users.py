"""Baseline for bench_planrunner: the same get-users snippets run by a standalone
python3 with python3-selenium, attached to the same chromedriver session.

    python3 -I standalone_get_users.py SERVER_URL SESSION_ID START_URL SNIPPETS_JSON ROUNDS

Prints a JSON object: the seconds of each round and the user count of the last one.
Timing covers what the embedded runner's call covers: navigation, snippets, parsing,
de-duplication; not the interpreter start or the selenium import.
"""
import json
import sys
import time

from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.webdriver import WebDriver


class AdoptedWebDriver(WebDriver):
    def __init__(self, server_url, session_id):
        self._adopted_session_id = session_id
        super().__init__(command_executor=ChromiumRemoteConnection(
            server_url, vendor_prefix="goog", browser_name="chrome", keep_alive=True, ignore_proxy=True))

    def start_session(self, capabilities, browser_profile=None):
        self.session_id = self._adopted_session_id
        self.caps = {"browserName": "chrome"}


def run_snippet(code, name, namespace):
    namespace["__builtins__"] = __builtins__
    exec(compile(code, name, "exec"), namespace, namespace)
    return namespace


def get_users(driver, snippets, start_url):
    driver.get(start_url)
    parse_user = run_snippet(snippets["parsing_code"], "<parsing_code>", {}).get("parse_user")
    users, seen, page = [], set(), 1
    duplicates = 0
    while True:
        rows = []
        for _ in range(3):
            rows = run_snippet(snippets["extraction_code"], "<extraction_code>", {"driver": driver, "By": By})["rows"]
            if rows:
                break
        new = 0
        for row in rows:
            user = parse_user(row)
            email = user.get("email", "")
            if email and email not in seen:
                seen.add(email)
                users.append(user)
                new += 1
        if rows and not new:
            duplicates += 1
            if duplicates >= 2:
                break
        else:
            duplicates = 0
        ns = run_snippet(snippets["pagination_code"], "<pagination_code>", {"driver": driver, "By": By, "time": time})
        verdict = ns.get("has_next") or ns.get("result")
        if not verdict:
            break
        page += 1
    return users


def main():
    server_url, session_id, start_url, snippets_path, rounds = sys.argv[1:6]
    with open(snippets_path, encoding="utf-8") as f:
        snippets = json.load(f)
    driver = AdoptedWebDriver(server_url, session_id)
    driver.execute_script("return 1")  # opens the kept connection before timing
    seconds, count = [], 0
    for _ in range(int(rounds)):
        t0 = time.perf_counter()
        count = len(get_users(driver, snippets, start_url))
        seconds.append(time.perf_counter() - t0)
    print(json.dumps({"seconds": seconds, "users": count}))


if __name__ == "__main__":
    main()
