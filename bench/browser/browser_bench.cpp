// WebDriver latency on a 100-row page: this client against a raw keep-alive HTTP loop
// (prebuilt requests, no JSON work: the floor any client can reach) and against
// Debian's python3-selenium, all on the same chromedriver session; plus session start.
//
//   browser_bench [--iterations N] [--starts N]
//
// Not a test: a program to run by hand and read.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/browser/http.hpp"
#include "common/browser/manager.hpp"
#include "common/browser/procs.hpp"
#include "common/json.hpp"
#include "support/web/browser_test.hpp"

using namespace vellumgrid::common;
using namespace vellumgrid::common::browser;
namespace ts = vellumgrid::testsupport;

namespace {

// Times the same WebDriver commands through three clients on one chromedriver session and prints
// the medians side by side. BrowserManager opens the session; RawLoop then connects to the same
// server and replays requests built from that session's id and element ids; the selenium part runs
// as a Python child process that is handed the session id. Work goes in blocks, and after each
// selenium part the row references and the raw text requests must be fetched anew, because the
// page was opened again. Session start and end are timed on separate managers with their own
// profiles.
const std::string kRows = "tr.user-row";
const std::string kScript =
    "return Array.from(document.querySelectorAll('tr.user-row')).map(function (r) { return r.textContent; });";

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An even count gives the mean of the two middle values: 1, 2, 3, 10 gives 2.5. Empty input gives
// 0, which is what a command absent from the selenium results shows.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Plain sockets, requests built once, replies read by Content-Length and not parsed.
class RawLoop {
public:
  explicit RawLoop(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawLoop() { ::close(fd_); }

  std::string build(const std::string& method, const std::string& path, const std::string& body) const {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!body.empty())
      r += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

  // Sends one prebuilt request and reads the whole reply; gives the body size.
  std::size_t exchange(const std::string& request) {
    // The whole request must go out in one write; a shorter one counts as an error and is not
    // continued.
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("write");
    buf_.clear();
    std::size_t header_end = std::string::npos, length = 0;
    for (;;) {
      char tmp[65536];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) throw std::runtime_error("read");
      buf_.append(tmp, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = buf_.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        // Leaves out the first letter, so both "Content-Length" and "content-Length" match. A
        // match past header_end lies in the body and does not count.
        auto at = buf_.find("ontent-Length:");
        if (at == std::string::npos || at > header_end) throw std::runtime_error("no Content-Length");
        // The name and colon without the first letter are 14 characters: "Content-Length: 27"
        // leaves " 27", and stoul skips the blank.
        length = std::stoul(buf_.substr(at + 14, buf_.find("\r\n", at) - at - 14));
      }
      // The 4 is the length of the blank line that ends the headers: with header_end at 120 and a
      // length of 30 the reply is complete at 154 bytes.
      if (buf_.size() >= header_end + 4 + length) return length;
    }
  }

private:
  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

struct Row {
  const char* name;
  double ours, raw, selenium;
};

// A zero divisor means that client has no figure for the row, so the ratio prints as 0.000.
void print_row(const Row& r) {
  std::printf("%-34s %10.3f %10.3f %12.3f %10.3f %14.3f\n", r.name, r.ours, r.raw, r.selenium,
              r.raw > 0 ? r.ours / r.raw : 0.0, r.selenium > 0 ? r.ours / r.selenium : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 300, starts = 5;
  // Arguments are read as name and value pairs: an unknown name is skipped with its value, and a
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--iterations") iterations = std::stoi(argv[i + 1]);
    else if (a == "--starts") starts = std::stoi(argv[i + 1]);
  }
  // The machine's load drifts: the three clients take turns in `blocks` rounds, and the
  // medians are over all rounds.
  const int blocks = std::max(1, starts);
  // With the defaults 300 and 5 this is 60 commands a block, and the next line makes 3 text rounds
  // a block, 15 in all. Both are at least 1.
  const int per_block = std::max(1, iterations / blocks);
  const int text_rounds = std::max(1, per_block / 20);

  ts::test_environment();
  ts::TempDir dir("bench");
  ts::FixtureServer server;
  const std::string page = server.url("/browser/rows.html");

  BrowserManager manager;
  Session& s = manager.initialize("bench", dir / "profile", true);
  s.get(page);
  auto rows = s.find_elements(By::css_selector, kRows);
  if (rows.size() != 100) {
    std::cerr << "expected 100 rows, found " << rows.size() << "\n";
    return 1;
  }
  const auto url = http::parse_url(s.server_url());
  RawLoop raw(url.port);
  const std::string base = "/session/" + s.session_id();
  const std::string raw_find =
      raw.build("POST", base + "/elements", json{{"using", "css selector"}, {"value", kRows}}.dump());
  const std::string raw_script =
      raw.build("POST", base + "/execute/sync", json{{"script", kScript}, {"args", json::array()}}.dump());
  // raw_texts[i] asks for the text of rows[i]. The two must be refreshed together, since the
  // element ids inside belong to the page as loaded.
  std::vector<std::string> raw_texts;
  for (const auto& r : rows) raw_texts.push_back(raw.build("GET", base + "/element/" + r.id() + "/text", ""));

  std::vector<double> find_ours, find_raw, script_ours, script_raw, text_ours, text_raw, all_ours, all_raw;
  std::vector<double> start_ms, stop_ms;
  std::map<std::string, std::vector<double>> sel;

  auto ours_round = [&] {
    double t = now_ms();
    auto found = s.find_elements(By::css_selector, kRows);
    find_ours.push_back(now_ms() - t);
    t = now_ms();
    json texts = s.execute_script(kScript);
    script_ours.push_back(now_ms() - t);
    // Checked after both timings are stored, so the check adds nothing to the figures.
    if (found.size() != 100 || texts.size() != 100) throw std::runtime_error("unexpected page content");
  };
  auto raw_round = [&] {
    double t = now_ms();
    raw.exchange(raw_find);
    find_raw.push_back(now_ms() - t);
    t = now_ms();
    raw.exchange(raw_script);
    script_raw.push_back(now_ms() - t);
  };
  // Row by row, the two take turns; a round's total is the sum of its 100 calls.
  auto texts_round = [&](bool ours_first) {
    double sum_ours = 0, sum_raw = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (int k = 0; k < 2; ++k) {
        // With ours_first the order in each row is ours, raw; without it raw, ours.
        const bool ours = (k == 0) == ours_first;
        double t = now_ms();
        if (ours) rows[i].text();
        else raw.exchange(raw_texts[i]);
        double d = now_ms() - t;
        (ours ? text_ours : text_raw).push_back(d);
        (ours ? sum_ours : sum_raw) += d;
      }
    }
    all_ours.push_back(sum_ours);
    all_raw.push_back(sum_raw);
  };
  auto ours_start = [&](int n) {
    BrowserManager m;
    double t = now_ms();
    // The block number gives each start its own profile directory, so none profits from files left
    // by an earlier one.
    m.initialize("bench", dir / ("start-" + std::to_string(n)), true);
    start_ms.push_back(now_ms() - t);
    t = now_ms();
    m.shutdown();
    stop_ms.push_back(now_ms() - t);
  };
  auto selenium_block = [&] {
    std::vector<std::string> py = {VG_PYTHON, std::string(VG_SOURCE_DIR) + "/bench/browser/selenium_bench.py",
                                   s.server_url(), s.session_id(), page, std::to_string(per_block),
                                   std::to_string(text_rounds), "1"};
    for (const auto& a : chromium_arguments(true)) py.push_back(a);
    auto out = procs::program_output(py, 900);
    if (!out) throw std::runtime_error("selenium run failed");
    // Parsing starts at the last '{', which skips output before the result and requires that
    // object to be flat. A parse failure yields a discarded value, not an exception, and the
    // is_object check catches it.
    auto last = out->find_last_of('{');
    json parsed = last == std::string::npos ? json() : json::parse(out->substr(last), nullptr, false);
    if (!parsed.is_object()) throw std::runtime_error("selenium run gave no result:\n" + *out);
    for (auto& [key, values] : parsed.items())
      for (const auto& v : values) sel[key].push_back(v.get<double>());
  };

  for (int i = 0; i < 5; ++i) {  // warm up both paths
    s.find_elements(By::css_selector, kRows);
    raw.exchange(raw_find);
  }
  for (int block = 0; block < blocks; ++block) {
    for (int i = 0; i < per_block; ++i) {
      // Alternate which goes first, so neither gains from the other's warm caches.
      if (i % 2) {
        ours_round();
        raw_round();
      } else {
        raw_round();
        ours_round();
      }
    }
    for (int round = 0; round < text_rounds; ++round) texts_round(round % 2 == 1);
    selenium_block();  // it opens the page again: the row references are new
    rows = s.find_elements(By::css_selector, kRows);
    raw_texts.clear();
    for (const auto& r : rows) raw_texts.push_back(raw.build("GET", base + "/element/" + r.id() + "/text", ""));
    ours_start(block);
  }
  manager.shutdown();

  // The totals are multiplied back from the blocks, so they can be below the number asked for: 303
  // iterations in 5 blocks are 300 commands.
  std::printf("median milliseconds (%d commands each, %d text rounds of 100, %d session starts; "
              "clients take turns in %d blocks), chromedriver on loopback\n",
              per_block * blocks, text_rounds * blocks, blocks, blocks);
  std::printf("%-34s %10s %10s %12s %10s %14s\n", "command", "ours", "raw loop", "selenium", "ours/raw",
              "ours/selenium");
  print_row({"find all 100 rows", median(find_ours), median(find_raw), median(sel["find_all"])});
  print_row({"read one row's text", median(text_ours), median(text_raw), median(sel["text"])});
  // Medians of the per-round sums, whereas the row above takes single calls.
  print_row({"read 100 texts one by one (total)", median(all_ours), median(all_raw), median(sel["all_texts"])});
  print_row({"script returning 100 texts", median(script_ours), median(script_raw), median(sel["script"])});
  // The raw loop never starts or ends a session, so 0 stands in for its figure in these last two
  // rows.
  print_row({"session start (new profile)", median(start_ms), 0, median(sel["start"])});
  print_row({"session end", median(stop_ms), 0, median(sel["quit"])});
  return 0;
}
