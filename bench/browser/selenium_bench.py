"""The same WebDriver calls through Debian's python3-selenium, for comparison.

Usage: selenium_bench.py <chromedriver url> <session id> <rows page url> <iterations> <text rounds> <starts>
                         <chromium args...>
Drives the session that the C++ benchmark created (adopting its id), then times its own
session starts. Prints one JSON object: every timing in milliseconds, per measure.
"""
import json
import sys
import tempfile
import shutil
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.webdriver import WebDriver

ROWS = "tr.user-row"
SCRIPT = "return Array.from(document.querySelectorAll('tr.user-row')).map(function (r) { return r.textContent; });"


class AdoptedDriver(WebDriver):
    """A remote driver that takes over an existing session instead of creating one."""

    def __init__(self, url, session_id):
        self._adopt = session_id
        super().__init__(command_executor=url, options=webdriver.ChromeOptions())

    def start_session(self, capabilities, browser_profile=None):
        self.session_id = self._adopt
        self.caps = {}


def ms(seconds):
    return seconds * 1000.0


def main():
    url, session_id, page, iterations, text_rounds, starts = sys.argv[1:7]
    chromium_args = sys.argv[7:]
    iterations, text_rounds, starts = int(iterations), int(text_rounds), int(starts)
    d = AdoptedDriver(url, session_id)
    d.get(page)
    find, text, script, all_texts = [], [], [], []
    rows = d.find_elements(By.CSS_SELECTOR, ROWS)
    for _ in range(iterations):
        t = time.perf_counter()
        rows = d.find_elements(By.CSS_SELECTOR, ROWS)
        find.append(time.perf_counter() - t)
        t = time.perf_counter()
        d.execute_script(SCRIPT)
        script.append(time.perf_counter() - t)
    for _ in range(text_rounds):
        t0 = time.perf_counter()
        for r in rows:
            t = time.perf_counter()
            r.text
            text.append(time.perf_counter() - t)
        all_texts.append(time.perf_counter() - t0)

    start, quit_ = [], []
    for _ in range(starts):
        profile = tempfile.mkdtemp(prefix="vg-selenium-bench-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in chromium_args:
            opts.add_argument(a)
        opts.add_argument("--user-data-dir=" + profile)
        t = time.perf_counter()
        drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        start.append(time.perf_counter() - t)
        t = time.perf_counter()
        drv.quit()
        quit_.append(time.perf_counter() - t)
        shutil.rmtree(profile, ignore_errors=True)

    out = lambda xs: [ms(x) for x in xs]
    print(json.dumps({"find_all": out(find), "text": out(text), "all_texts": out(all_texts),
                      "script": out(script), "start": out(start), "quit": out(quit_)}))


if __name__ == "__main__":
    main()
