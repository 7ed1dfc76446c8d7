/*
 * Every manager operation writes its line to the call log in the shared FakeBrowserState before it
 * decides whether to throw, so a test sees the order of calls even when one fails. Tests script
 * failures through flags and sets of file names. The session handed out by initialize is a member
 * of that same state, so its counters stay readable after the manager is destroyed. The log is
 * guarded by a mutex and the counters are atomic; flags, sets and strings have no guard and should
 * be set before the worker thread reads them.
 */
#pragma once
// A browser manager and WebDriver session that record what the dispatcher asks of them,
// for tests and benchmarks that need no browser. The record lives in a shared state that
// outlives the manager (the pass owns and destroys its manager). Called from the browser
// worker thread.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/browser/manager.hpp"
#include "common/browser/webdriver.hpp"
#include "common/interrupt.hpp"

namespace vellumgrid::testing {

class FakeSession : public common::browser::Session {
public:
  FakeSession() = default;
  std::string url = "http://127.0.0.1/admin";
  std::string source = "<html><body>Users</body></html>";
  bool url_fails = false;
  bool source_fails = false;
  std::atomic<int> url_reads{0};
  std::atomic<int> source_reads{0};

  std::string current_url() override {
    // Counted before the throw, so a failed read shows up in the count too.
    ++url_reads;
    if (url_fails) throw common::browser::BrowserGoneError("invalid session id", "session deleted");
    return url;
  }
  std::string page_source() override {
    ++source_reads;
    if (source_fails) throw common::browser::BrowserGoneError("invalid session id", "session deleted");
    return source;
  }
};

struct FakeBrowserState {
  FakeSession session;
  std::set<std::string> failing_shots;  // file names whose screenshot fails ("after.png")
  std::set<std::string> stopping_shots;  // file names whose screenshot meets a stop (SIGTERM)
  bool unlock_fails = false;
  bool initialize_fails = false;
  bool write_png_files = false;
  std::function<void()> on_initialize;  // runs inside initialize, on the worker thread
  std::atomic<int> constructed{0};
  std::atomic<int> destroyed{0};

  void record(std::string call) {
    std::lock_guard lock(mu);
    log.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu);
    return log;
  }
  std::vector<std::string> calls_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    // Filters the copy made by calls(), so the mutex is not held here; taking it again inside this
    // method would deadlock. The prefix must match at position 0: "lock " finds "lock true" and
    // "lock false".
    for (const auto& c : calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }

private:
  mutable std::mutex mu;
  std::vector<std::string> log;
};

class FakeBrowserManager : public common::browser::BrowserManager {
public:
  // The parameter is empty after the move, so the count goes through s_; the state must not be
  // null.
  explicit FakeBrowserManager(std::shared_ptr<FakeBrowserState> state) : s_(std::move(state)) { ++s_->constructed; }
  ~FakeBrowserManager() override { ++s_->destroyed; }

  common::browser::Session& initialize(const std::string& integration, const std::filesystem::path& profile_dir,
                                       bool headless = false,
                                       std::optional<std::filesystem::path> download_dir = std::nullopt) override {
    s_->record("initialize " + integration + " " + profile_dir.string());
    // Runs before the flag is tested, so the hook can still set initialize_fails and make this
    // same call throw.
    if (s_->on_initialize) s_->on_initialize();
    if (s_->initialize_fails) throw common::browser::BrowserError("chromedriver did not start");
    return s_->session;
  }
  void shutdown() override { s_->record("shutdown"); }
  void navigate_and_wait(const std::string& url, const std::optional<std::string>& ready_selector = std::nullopt,
                         double timeout = 30) override {
    s_->record("navigate " + url + (ready_selector ? " " + *ready_selector : std::string()));
  }
  void cleanup_stale_overlay() override { s_->record("cleanup_stale_overlay"); }
  void set_interaction_lock(bool locked) override {
    s_->record(std::string("lock ") + (locked ? "true" : "false"));
    if (!locked && s_->unlock_fails) throw common::browser::BrowserError("lock release failed");
  }
  void capture_screenshot(const std::string& path) override {
    const std::string name = std::filesystem::path(path).filename().string();
    s_->record("screenshot " + path);
    // Tested before the name sets: after a failed start every screenshot fails, whatever its file
    // name.
    if (s_->initialize_fails)
      throw common::browser::BrowserError("The browser is not started (initialize was not called)");
    if (s_->failing_shots.count(name)) throw common::browser::BrowserError("screenshot of " + name + " failed");
    if (s_->stopping_shots.count(name)) {
      // The stop is requested before it is thrown, so whoever catches the exception finds the
      // request already made.
      common::request_stop(SIGTERM);
      throw common::StopRequested{SIGTERM};
    }
    // Writes just the eight signature bytes of a PNG, enough for a check of existence or file type
    // but not a picture that can be decoded.
    if (s_->write_png_files) std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\n";
  }

private:
  std::shared_ptr<FakeBrowserState> s_;
};

}  // namespace vellumgrid::testing
