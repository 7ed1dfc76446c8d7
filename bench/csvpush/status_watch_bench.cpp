// What the upload's status watch costs to read the page after a change, on a connections
// list of 600 rows: while no status shows anywhere, with the app's status in a panel after
// the list, and with a status in every row. Each reading is timed inside the page, one
// change (a row's text) before each: as the page's observer reads it, and as the poll
// every 5 s does.
//
//   status_watch_bench [--iterations N]
//
// Then lists of 600 and 2000 rows, each row with its status, whose every row changes
// every 500 ms (the page's own timer), with Calendly's panel after the list: what the
// observer's reading of one such change costs in the page, what a poll's reading costs in
// the page, what one status poll takes as the upload sees it (the page busy with its
// changes), and when the upload's 30 status attempts, 5 s apart, would end at that cost.
//
// Not a test: a program to run by hand and read.
//
// What it showed (medians over 50 readings, ms; this machine shared with other builds,
// load about 9), before and after the watch passed over changes that touch nothing it
// read and kept its statuses' readings across polls:
//                        reading after every   poll's reading   poll    30 attempts
//                        row changed           in the page              end after
//   600 rows   before    15.5                  24.5             42.4    151.3 s
//              after     2.4                   4.5              14.9    150.4 s
//   2000 rows  before    47.4                  74.2             119.0   153.6 s
//              after     8.9                   11.7             26.0    150.8 s
// (600-row list, one change: after a change 3.4 -> 0.2, poll 21.8 -> 5.4 with a status in
// every row.) Most of what is left of a reading after every row changed is the browser
// bringing its style up to date for the look at running animations.
#include <algorithm>
#include <chrono>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

#include "browser/page_bench.hpp"
#include "common/browser/manager.hpp"
#include "support/web/browser_test.hpp"
#include "sync/csvpush_page.hpp"

namespace ts = vellumgrid::testsupport;
using namespace vellumgrid::common::browser;
using vellumgrid::common::json;
namespace vsync = vellumgrid::sync;
using vellumgrid::bench::median;

namespace {

// A connections list of 600 rows, Calendly's the 300th; `row_status`: every row shows
// "Connected"; `panel`: Calendly's panel after the list reads "Syncing".
const char* kBuildPage = R"JS(
const rowStatus = arguments[0], panel = arguments[1];
let html = '<nav><a href="#home">Home</a><a href="#list">Connections</a></nav><main><h1>Connections</h1>' +
  '<input type="search" placeholder="Search connections"><div id="rows">';
for (let i = 0; i < 600; i++) {
  const name = i === 300 ? 'Calendly' : 'Connection ' + i;
  html += '<a class="row" href="/ws/connections/c' + i + '"><span class="name">' + name + '</span>' +
    '<span class="meta">CSV \u00b7 ' + (i * 7 % 90) + ' users</span>' +
    (rowStatus ? '<span class="badge">Connected</span>' : '') + '</a>';
}
html += '</div>';
if (panel) html += '<section class="detail"><h2>Calendly</h2><h3>Details</h3><p>Status: <span id="status">Syncing</span></p></section>';
document.body.innerHTML = html + '</main>';
)JS";

// One change, then one reading, timed in the page (ms).
const char* kReadAfterChange = R"JS(
const w = window.__vgStatusWatch;
const metas = document.querySelectorAll('.meta');
metas[arguments[0] % metas.length].textContent = 'CSV \u00b7 ' + arguments[0] + ' users';
const records = w.observer.takeRecords();
const t = performance.now();
w.note(arguments[1] ? records : undefined);
return performance.now() - t;
)JS";

// A list of arguments[0] rows, each "Connected", Calendly's the middle one, and Calendly's
// panel after the list reading "Syncing"; every 500 ms each row's details change.
const char* kBuildBusyPage = R"JS(
const n = arguments[0];
let html = '<nav><a href="#home">Home</a><a href="#list">Connections</a></nav><main><h1>Connections</h1>' +
  '<input type="search" placeholder="Search connections"><div id="rows">';
for (let i = 0; i < n; i++) {
  const name = i === (n >> 1) ? 'Calendly' : 'Connection ' + i;
  html += '<a class="row" href="/ws/connections/c' + i + '"><span class="name">' + name + '</span>' +
    '<span class="meta">CSV \u00b7 ' + (i * 7 % 90) + ' users</span><span class="badge">Connected</span></a>';
}
html += '</div><section class="detail"><h2>Calendly</h2><h3>Details</h3><p>Status: <span id="status">Syncing</span></p></section>';
document.body.innerHTML = html + '</main>';
let tick = 0;
window.__benchTimer = setInterval(() => {
  tick++;
  for (const m of document.querySelectorAll('.meta')) m.textContent = 'CSV \u00b7 ' + tick + ' users';
}, 500);
)JS";

// Every row changed at once, then the observer's reading of those changes, timed in the
// page (ms).
const char* kReadAfterEveryRow = R"JS(
const w = window.__vgStatusWatch;
w.observer.takeRecords();
const tick = arguments[0];
for (const m of document.querySelectorAll('.meta')) m.textContent = 'CSV \u00b7 bench ' + tick + ' users';
const records = w.observer.takeRecords();
const t = performance.now();
w.note(records);
return performance.now() - t;
)JS";

// A poll's reading, timed in the page (ms).
const char* kPollReading = R"JS(
const w = window.__vgStatusWatch;
const t = performance.now();
w.note();
return performance.now() - t;
)JS";

}  // namespace

int main(int argc, char** argv) {
  const int iterations = vellumgrid::bench::iterations_arg(argc, argv, 50);

  ts::test_environment();
  ts::TempDir dir("status-watch-bench");
  ts::FixtureServer server;
  BrowserManager manager;
  Session& s = manager.initialize("bench", dir / "profile", true);

  struct Case {
    const char* label;
    bool row_status, panel;
  };
  const Case cases[] = {{"no status anywhere            ", false, false},
                        {"Calendly's panel reads Syncing", false, true},
                        {"every row reads Connected     ", true, false}};
  std::cout << "medians over " << iterations << " readings after a change, 600-row list (ms, in the page)\n";
  for (const auto& c : cases) {
    s.get(server.url("/webapp/signin.html"));
    s.execute_script(kBuildPage, json::array({c.row_status, c.panel}));
    vsync::ConnectionRow connection{std::nullopt, "Calendly", {}};
    vsync::StatusWatch watch(s, connection);
    const vsync::StatusLog log = watch.start(std::nullopt, std::nullopt);
    // As the page's observer reads it (the changes known), and as a poll does (every
    // element read afresh).
    std::vector<double> times, polls;
    for (int i = 0; i < iterations; ++i) {
      times.push_back(s.execute_script(kReadAfterChange, json::array({i, true})).get<double>());
      polls.push_back(s.execute_script(kReadAfterChange, json::array({i, false})).get<double>());
    }
    std::string last = log.entries.empty() ? "none" : log.entries.back().first;
    std::cout << "  " << c.label << "  after a change " << median(times) << ", poll " << median(polls)
              << "  (status read: " << last << ")\n";
  }

  constexpr int kStatusAttempts = 30;
  constexpr double kStatusPause = 5;
  std::cout << "rows each changing every 500 ms; medians over " << iterations << " readings (ms)\n";
  for (const int rows : {600, 2000}) {
    s.get(server.url("/webapp/signin.html"));
    s.execute_script(kBuildBusyPage, json::array({rows}));
    vsync::ConnectionRow connection{std::nullopt, "Calendly", {}};
    vsync::StatusWatch watch(s, connection);
    const vsync::StatusLog log = watch.start(std::nullopt, std::nullopt);
    std::vector<double> readings, polls, poll_readings;
    for (int i = 0; i < iterations; ++i) {
      readings.push_back(s.execute_script(kReadAfterEveryRow, json::array({i})).get<double>());
      std::this_thread::sleep_for(std::chrono::milliseconds(61));
      poll_readings.push_back(s.execute_script(kPollReading).get<double>());
      // A poll as the upload makes it, while the page's timer keeps changing every row.
      std::this_thread::sleep_for(std::chrono::milliseconds(137));
      const auto t0 = std::chrono::steady_clock::now();
      watch.poll();
      polls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    s.execute_script("clearInterval(window.__benchTimer);");
    const double poll = median(polls);
    std::string last = log.entries.empty() ? "none" : log.entries.back().first;
    std::cout << "  " << rows << " rows  reading after every row changed " << median(readings)
              << ", poll's reading in the page " << median(poll_readings) << ", poll " << poll
              << "  -> 30 status attempts end after about " << kStatusAttempts * (kStatusPause + poll / 1000)
              << " s  (status read: " << last << ")\n";
  }
  manager.shutdown();
  return 0;
}
