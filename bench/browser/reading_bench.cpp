// What reading a page as a person sees it costs on a 100-row users table: the whole
// table's text through innerText (the old way) and through the shown-text reader, one
// member's row read, and the check that the list shows the search (every row read).
//
//   reading_bench [--iterations N]
//
// Not a test: a program to run by hand and read.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "actions/calendly/rows.hpp"
#include "browser/page_bench.hpp"
#include "common/browser/manager.hpp"
#include "common/browser/shown_text.hpp"
#include "support/web/browser_test.hpp"

namespace ts = vellumgrid::testsupport;
using vellumgrid::bench::median;
using namespace vellumgrid::common::browser;
namespace rows = vellumgrid::actions::calendly;
using vellumgrid::common::json;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = vellumgrid::bench::iterations_arg(argc, argv, 50);

  ts::test_environment();
  ts::TempDir dir("reading-bench");
  ts::FixtureServer server;
  BrowserManager manager;
  Session& s = manager.initialize("bench", dir / "profile", true);
  s.get(server.url("/browser/rows.html"));
  const auto found = s.find_elements(By::css_selector, "tr.user-row");
  if (found.size() != 100) {
    std::cerr << "expected 100 rows, found " << found.size() << "\n";
    return 1;
  }
  const std::string inner = "return Array.from(document.querySelectorAll('tr.user-row')).map((r) => r.innerText);";
  const std::string shown = std::string("const reader = ") + SHOWN_TEXT_JS +
                            ";\nreturn Array.from(document.querySelectorAll('tr.user-row')).map(reader.line);";

  std::vector<double> t_inner, t_shown, t_row, t_list;
  for (int i = 0; i < iterations; ++i) {
    double t = now_ms();
    s.execute_script(inner);
    t_inner.push_back(now_ms() - t);
    t = now_ms();
    s.execute_script(shown);
    t_shown.push_back(now_ms() - t);
    t = now_ms();
    rows::read_row(s, found[57], "");
    t_row.push_back(now_ms() - t);
    t = now_ms();
    rows::list_state(s, "tr, [role=\"row\"]", "example.test");
    t_list.push_back(now_ms() - t);
  }
  std::cout << "medians over " << iterations << " rounds, 100-row table, one WebDriver call each (ms)\n"
            << "  all rows' text, innerText:          " << median(t_inner) << "\n"
            << "  all rows' text, shown-text reader:  " << median(t_shown) << "\n"
            << "  one member's row (cells, header):   " << median(t_row) << "\n"
            << "  list shows the search (every row):  " << median(t_list) << "\n";
  manager.shutdown();
  return 0;
}
