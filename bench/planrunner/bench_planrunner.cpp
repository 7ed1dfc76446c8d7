// get-users over 10 pages of 200 rows with a one-script-call extraction snippet: the
// embedded runner against the same snippets run by a standalone python3 with selenium on
// the same chromedriver session; and the embedded interpreter's start-up time.
//
//   bench_planrunner [rounds]        (default 15; rounds of the two sides alternate)
//   bench_planrunner --startup       (prints this process's interpreter start, in ms)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "automation/planrunner.hpp"
#include "automation/python_bridge.hpp"
#include "common/browser/manager.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/process.hpp"

namespace fs = std::filesystem;
using namespace vellumgrid;
using common::json;

namespace {

constexpr int kPages = 10;
constexpr int kRowsPerPage = 200;

// The whole table comes back from a single script call as a list of rows, each a list of cell
// texts, so the 200 rows of a page cost one round trip to the browser.
constexpr const char* kExtraction =
    "rows = driver.execute_script(\n"
    "    \"return Array.from(document.querySelectorAll('#members tbody tr'))\"\n"
    "    \".map(r => Array.from(r.cells).map(c => c.innerText))\")\n";
// Takes the first four cells of a row, trims them, lowercases the email and turns an empty date
// into None.
constexpr const char* kParsing =
    "def parse_user(cell_texts):\n"
    "    name, email, role, added = [t.strip() for t in cell_texts[:4]]\n"
    "    return {'name': name, 'email': email.lower(), 'role': role, 'added_date': added or None}\n";
constexpr const char* kPagination =
    "href = driver.execute_script(\n"
    "    \"const b = document.querySelector('#next');\"\n"
    "    \"return b && !b.disabled ? new URL(b.dataset.href, location.href).href : null\")\n"
    "if href:\n"
    "    driver.get(href)\n"
    "    result = True\n"
    "else:\n"
    "    result = False\n";

std::string page_html(int page) {
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Members</title></head><body>"
      "<table id=\"members\"><thead><tr><th>Name</th><th>Email</th><th>Role</th><th>Added</th></tr></thead><tbody>\n";
  char row[256];
  for (int i = 0; i < kRowsPerPage; ++i) {
    int n = (page - 1) * kRowsPerPage + i + 1;
    std::snprintf(row, sizeof row,
                  "<tr><td>Person %04d</td><td>person%04d@bench.test</td><td>%s</td><td>2024-%02d-%02d</td></tr>\n", n,
                  n, n % 7 == 0 ? "Admin" : "Member", n % 12 + 1, n % 28 + 1);
    html += row;
  }
  // The last page still carries a data-href to a page beyond the end. Its disabled attribute is
  // what makes the pagination snippet stop.
  html += "</tbody></table><button id=\"next\" data-href=\"/bench/users?page=" + std::to_string(page + 1) + "\"" +
          (page >= kPages ? " disabled" : "") + ">Next</button></body></html>";
  return html;
}

// Takes a copy, so sorting leaves the caller's rounds in the order they ran. An even count
// averages the two middle values, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Turns seconds into a space-separated list of milliseconds: 0.25 and 0.5 become "250.0 500.0".
std::string join_ms(const std::vector<double>& v) {
  std::string out;
  char buf[32];
  for (double s : v) {
    std::snprintf(buf, sizeof buf, "%s%.1f", out.empty() ? "" : " ", s * 1000);
    out += buf;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // This is the mode the program starts itself in below. It prints the bare number and nothing
  // else, because the parent reads the output with atof.
  if (argc > 1 && std::string(argv[1]) == "--startup") {
    automation::python::start();
    std::printf("%.3f\n", automation::python::start_seconds() * 1000);
    return 0;
  }
  // Text that is not a number reads as 0 and is raised to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  // Interpreter start-up, each in a fresh process.
  std::vector<double> startups;
  for (int i = 0; i < 15; ++i) {
    // /proc/self/exe starts this same binary again, wherever it was built.
    auto r = common::run_process({"/proc/self/exe", "--startup"});
    // The child prints milliseconds, while the lists here hold seconds. A failed start is left
    // out, so the printed number of runs may be below 15.
    if (r.exit_code == 0) startups.push_back(std::atof(r.out.c_str()) / 1000);
  }

  // Loopback pages and one headless browser.
  const fs::path tmp = fs::temp_directory_path() / ("vellumgrid-bench-planrunner-" + std::to_string(::getpid()));
  // The process id keeps concurrent benchmarks apart. The variable is set before the server thread
  // and the browser start, so that child processes inherit it.
  fs::create_directories(tmp / "xdg");
  ::setenv("XDG_CONFIG_HOME", (tmp / "xdg").c_str(), 1);
  std::vector<std::string> pages;
  for (int p = 1; p <= kPages; ++p) pages.push_back(page_html(p));
  httplib::Server server;
  server.Get("/bench/users", [&](const httplib::Request& req, httplib::Response& res) {
    int page = req.has_param("page") ? std::atoi(req.get_param_value("page").c_str()) : 1;
    // The page number is clamped before it becomes an index: 0 or unreadable text serves page 1,
    // and 11 serves page 10.
    res.set_content(pages.at(std::clamp(page, 1, kPages) - 1), "text/html; charset=utf-8");
  });
  // Binding comes first so that the port is known before any URL is built. Listening blocks, hence
  // the thread.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  int status = 0;
  {
    // The inner scope ends the manager, and the session that refers to it, before the server stops
    // and the profile directory is deleted.
    common::browser::BrowserManager manager;
    auto& session = manager.initialize("bench", tmp / "profile", true);

    automation::GetUsersPlan plan;
    plan.start_url_template = "{connection[default_url]}/bench/users?page=1";
    plan.extraction_code = kExtraction;
    plan.parsing_code = kParsing;
    plan.pagination_code = kPagination;
    const fs::path snippets = tmp / "snippets.json";
    // The standalone script reads the same three snippets from this file. The temporary stream
    // closes at the end of the statement, so the file is complete before a script opens it.
    std::ofstream(snippets) << json{{"extraction_code", kExtraction}, {"parsing_code", kParsing},
                                    {"pagination_code", kPagination}}
                                   .dump();

    // The rounds are timed with steady_clock directly, so replacing the program's clock does not
    // distort them.
    common::FakeClock instant;  // the fixed 10 s opening pause is not what is measured
    common::ClockGuard guard(instant);

    std::vector<double> embedded, standalone;
    std::size_t embedded_users = 0, standalone_users = 0;
    auto t_first = std::chrono::steady_clock::now();
    embedded_users = automation::execute_get_users_plan(session, plan, base).size();  // warm-up, loads selenium
    double first_call = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_first).count();

    // Rounds alternate, so load from elsewhere on the machine hits both sides alike. Each
    // standalone round runs in its own python3 process; its timing starts after the
    // interpreter, the selenium import and the first command.
    for (int round = 0; round < rounds; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      embedded_users = automation::execute_get_users_plan(session, plan, base).size();
      embedded.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

      // The script gets the address and id of the live session, so both sides drive the same
      // browser and must take turns. The -I flag keeps Python's environment variables and the
      // user's site-packages out of the run.
      auto r = common::run_process({VG_PYTHON, "-I", VG_BENCH_DIR "/standalone_get_users.py", session.server_url(),
                                    session.session_id(), base + "/bench/users?page=1", snippets.string(), "1"});
      auto parsed = common::try_parse_json(r.out);
      if (r.exit_code != 0 || !parsed) {
        std::fprintf(stderr, "standalone run failed (%d): %s\n", r.exit_code, r.err.c_str());
        // Leaving the loop instead of returning lets the browser, the server thread and the
        // temporary files still be cleaned up. The comparison is then not printed.
        status = 1;
        break;
      }
      auto secs = (*parsed)["seconds"].get<std::vector<double>>();
      standalone.insert(standalone.end(), secs.begin(), secs.end());
      standalone_users = (*parsed)["users"].get<std::size_t>();
    }

    std::printf("interpreter start-up (fresh process, %zu runs): median %.2f ms, max %.2f ms  [goal < 30 ms]\n",
                startups.size(), median(startups) * 1000,
                startups.empty() ? 0.0 : *std::max_element(startups.begin(), startups.end()) * 1000);
    std::printf("first get-users call (loads the selenium client): %.1f ms\n", first_call * 1000);
    if (status == 0) {
      const double e = median(embedded), s = median(standalone);
      std::printf("get-users, %d pages x %d rows, users %zu / %zu\n", kPages, kRowsPerPage, embedded_users,
                  standalone_users);
      std::printf("  embedded runner : median %.1f ms  [%s]\n", e * 1000, join_ms(embedded).c_str());
      std::printf("  standalone python: median %.1f ms  [%s]\n", s * 1000, join_ms(standalone).c_str());
      // A ratio above 1 means the embedded side is slower: 210 ms against 200 ms gives 1.050, just
      // at the goal.
      std::printf("  ratio embedded/standalone: %.3f  [goal <= 1.05]\n", e / s);
      // Both sides must have found 10 * 200 = 2000 users, or the times do not compare the same
      // work. Missing the time goals does not change the exit status.
      if (embedded_users != static_cast<std::size_t>(kPages * kRowsPerPage) || standalone_users != embedded_users)
        status = 1;
    }
    manager.shutdown();
  }
  // stop() makes the listening call return. Without it the join would wait forever.
  server.stop();
  serving.join();
  std::error_code ec;
  // With an error code passed in, leftover files cannot throw and replace the benchmark's own
  // result.
  fs::remove_all(tmp, ec);
  return status;
}
