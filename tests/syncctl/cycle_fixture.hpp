/*
 * Runs the real sync code against scripted collaborators. SetUp installs a CycleDeps whose
 * browser, upload, network check and app registry take their answers from one World and append
 * each step to its events list, so a test can compare the order of steps across them with a plain
 * list. An export moves the fake clock by 1 s and an upload by 2 s, which makes the recorded times
 * predictable. The dependencies hold references into the fixture, so TearDown drops them first.
 */
#pragma once
// Fakes for the sync cycle: a browser manager that records its sessions, exports and an
// upload that answer as a test sets them, a network probe, a fake clock and a fake
// notify-send on PATH (platform Linux).
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "common/browser/manager.hpp"
#include "common/browser/webdriver.hpp"
#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "common/printer.hpp"
#include "common/timeutil.hpp"
#include "fake_programs.hpp"
#include "sync_home.hpp"
#include "syncctl/cycle.hpp"

namespace vellumgrid::syncctl {

namespace fs = std::filesystem;
using common::json;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Calls = std::vector<std::vector<std::string>>;

// 2030-03-04 05:06:07.123456 UTC, the zero from which at() counts.
const common::TimePoint kStart = std::chrono::sys_days{std::chrono::year{2030} / 3 / 4} + 5h + 6min + 7s + 123456us;

// A session object that is never talked to: the fakes only pass it along.
inline std::unique_ptr<common::browser::Session> idle_session() {
  return std::make_unique<common::browser::Session>("http://127.0.0.1:9", "idle-session");
}

// Shared by reference between the fixture and its fakes. Answers are looked up when a fake is
// called, so a test may change them after SetUp or between two cycles.
struct World {
  std::vector<std::string> events;
  std::map<std::string, std::string> exports;  // app key -> path ("" fails)
  // Keyed by display name, unlike exports. A name without an entry makes the upload fake throw
  // std::out_of_range, so a test that uses a new name adds it here first.
  std::map<std::string, json> uploads;         // display name -> result
  std::set<std::string> cleanup_throws;
  bool network = true;
  bool init_throws = false;
  common::FakeClock* clock = nullptr;
};

class FakeBrowser : public common::browser::BrowserManager {
public:
  explicit FakeBrowser(World& w) : w_(w) {}
  common::browser::Session& initialize(const std::string& integration, const std::filesystem::path& profile_dir,
                                       bool headless, std::optional<std::filesystem::path> download_dir) override {
    // Recorded before the throw below, so a start that fails still shows up in the events.
    w_.events.push_back("initialize " + integration + " headless=" + (headless ? "1" : "0") + " profile=" +
                        profile_dir.string() + " downloads=" + (download_dir ? download_dir->string() : "-"));
    if (w_.init_throws) throw common::browser::BrowserError("browser would not start");
    return *session_;
  }
  void shutdown() override { w_.events.push_back("shutdown"); }

private:
  World& w_;
  std::unique_ptr<common::browser::Session> session_ = idle_session();
};

class CycleTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    clock_guard_ = std::make_unique<common::ClockGuard>(clock_);
    world_.clock = &clock_;
    fakes_ = std::make_unique<vgsync::FakePrograms>();
    fakes_->install("notify-send");
    common::set_platform_name("Linux");
    for (const char* key : {"calendly", "chatgpt", "linear"}) {
      // Only a path: no file is created here, and the upload fake does no more than record it.
      world_.exports[key] = (home() / (std::string(key) + "_users_20300304_050607.csv")).string();
    }
    for (const char* name : {"Calendly", "ChatGPT", "Linear"}) world_.uploads[name] = {{"status", "connected"}};

    CycleDeps deps;
    deps.make_browser = [this] { return std::make_unique<FakeBrowser>(world_); };
    deps.upload = [this](common::browser::Session&, const std::string& csv, const std::string& app_name) {
      world_.events.push_back("upload " + app_name + " " + csv);
      clock_.advance(2);  // the upload takes time: the end time is taken after it
      return world_.uploads.at(app_name);
    };
    deps.check_network = [this] {
      world_.events.push_back("network");
      return world_.network;
    };
    for (const char* key : {"calendly", "chatgpt", "linear"}) {
      const std::string k = key;
      // The order calendly, chatgpt, linear matters: tests take registry[2] as linear and expect
      // this order in the network-failure records.
      deps.registry.push_back(
          {k,
           [this, k](common::browser::Session&) {
             world_.events.push_back("export " + k);
             clock_.advance(1);
             return world_.exports.at(k);
           },
           [this, k] {
             world_.events.push_back("cleanup " + k);
             // Throws after the event is recorded, so the attempted clean-up stays visible.
             if (world_.cleanup_throws.count(k)) throw std::runtime_error("cannot remove old files");
           }});
    }
    deps_guard_ = std::make_unique<CycleDepsGuard>(std::move(deps));
  }
  void TearDown() override {
    deps_guard_.reset();
    fakes_.reset();
    clock_guard_.reset();
    SyncHomeTest::TearDown();
  }

  // Replaces printed_ on each call, while world_.events keeps growing until a test clears it. If
  // run_sync throws, printed_ is not updated, so tests that expect an exception call run_sync
  // themselves.
  bool cycle(const std::optional<std::string>& filter = std::nullopt) {
    common::CapturePrinter out;
    const bool ok = run_sync(filter);
    printed_ = out.lines();
    return ok;
  }
  // Notifications shown, as "title | message".
  Lines notifications() const {
    Lines out;
    for (const auto& call : fakes_->calls()) out.push_back(call.at(1) + " | " + call.at(2));
    return out;
  }
  // Example: at(3) is 05:06:10.123456 on the start day, formatted by iso_utc.
  std::string at(double seconds) const {
    return common::iso_utc(kStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        std::chrono::duration<double>(seconds)));
  }
  // Must match the text FakeBrowser::initialize builds, character for character.
  std::string headless_init() const {
    return "initialize sync-headless headless=1 profile=" + common::config().BROWSER_PROFILE_DIR.string() +
           " downloads=" + paths().CALENDLY_DOWNLOAD_DIR.string();
  }
  std::string headed_init() const {
    return "initialize sync-chatgpt headless=0 profile=" + common::config().BROWSER_PROFILE_DIR.string() +
           " downloads=" + paths().CALENDLY_DOWNLOAD_DIR.string();
  }

  common::FakeClock clock_{kStart};
  World world_;
  Lines printed_;
  std::unique_ptr<vgsync::FakePrograms> fakes_;

private:
  // Declared after clock_ and world_, so the guards are also destroyed before what they refer to.
  std::unique_ptr<common::ClockGuard> clock_guard_;
  std::unique_ptr<CycleDepsGuard> deps_guard_;
};

const std::string kRule(60, '=');
const std::string kDash = "\xE2\x80\x94";

}  // namespace vellumgrid::syncctl
