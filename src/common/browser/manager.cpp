#include "common/browser/manager.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <map>
#include <mutex>
#include <poll.h>
#include <regex>
#include <spdlog/spdlog.h>
#include <system_error>
#include <tuple>
#include <thread>
#include <unistd.h>

#include "common/browser/http.hpp"
#include "common/browser/js.hpp"
#include "common/browser/procs.hpp"
#include "common/browser/record.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/interrupt.hpp"
#include "common/logging.hpp"
#include "common/printer.hpp"

namespace vellumgrid::common::browser {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("vellumgrid.common.browser"); }

// Chromium makes no traffic of its own and keeps out of the way of automation.
const std::vector<std::string> kChromiumFlags = {
    "--no-first-run",          "--no-default-browser-check", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",           "--disable-default-apps",
    "--disable-quic",          "--disable-breakpad",         "--disable-dev-shm-usage",
};
// A desktop-sized layout for windowless sessions (admin consoles hide parts of narrow pages).
constexpr const char* kHeadlessWindowSize = "--window-size=1366,900";

constexpr double kPollSeconds = 0.25;  // waits of the manager's own helpers
constexpr int kDriverStartAttempts = 5;
// How long the browser gets to close itself once the program that started it is gone.
constexpr double kOrphanGraceSeconds = 2;
// Once a stop was requested the program is on its way out: each wait for the browser
// to close itself is this short, whatever the page does.
constexpr double kStopGraceSeconds = procs::STOP_GRACE_SECONDS;

// VELLUMGRID_BROWSER_NO_WATCHER=1 starts browsers without the watcher that ends them
// when the program dies: tests use it to leave a browser behind for the next start to
// recognise. Nothing else reads it.
bool watcher_wanted() { return get_env("VELLUMGRID_BROWSER_NO_WATCHER").value_or("") != "1"; }

class PortTaken : public BrowserError {
public:
  using BrowserError::BrowserError;
};
constexpr const char* kOverlayId = "vellumgrid-agent-overlay";

struct Version {
  std::string text;  // "156.0.8078.149"
  int major = -1;
};

std::optional<Version> find_version(const std::string& text) {
  static const std::regex re(R"((\d+)\.(\d+)\.(\d+)\.(\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return Version{m[0].str(), std::stoi(m[1].str())};
}

// `chromium --version` takes a tenth of a second: once per program and binary.
std::optional<Version> chromium_version(const fs::path& chromium) {
  static std::mutex mu;
  static std::map<std::string, std::pair<fs::file_time_type, std::optional<Version>>> cache;
  std::error_code ec;
  auto stamp = fs::last_write_time(chromium, ec);
  std::lock_guard lock(mu);
  auto it = cache.find(chromium.string());
  if (it != cache.end() && it->second.first == stamp) return it->second.second;
  std::optional<Version> v;
  if (auto out = procs::program_output({chromium.string(), "--version"}, 30)) v = find_version(*out);
  // A stop ended the probe: nothing is known, and nothing more is started.
  throw_if_stop_requested();
  cache[chromium.string()] = {stamp, v};
  return v;
}

std::string path_text(const fs::path& p) { return "\"" + p.string() + "\""; }

BrowserError in_use(const fs::path& profile, long pid) {
  return BrowserError("Browser profile " + path_text(profile) + " is in use by a running browser (process " +
                      std::to_string(pid) + "); close that browser and try again");
}

}  // namespace

std::vector<std::string> chromium_arguments(bool headless) {
  std::vector<std::string> args = kChromiumFlags;
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses to run as root otherwise
  if (headless) {
    args.push_back("--headless=new");
    args.push_back(kHeadlessWindowSize);
  }
  return args;
}

struct BrowserManager::Impl {
  BrowserOptions options;
  std::unique_ptr<Session> session;
  // chromedriver: our child and leader of the group that holds the browser too.
  pid_t driver_pid = -1;
  // After a stop request chromedriver did not answer: it is still carrying out a
  // command given up on (a page that never loads).
  bool driver_busy = false;
  int driver_out = -1;
  std::uint16_t driver_port = 0;
  std::thread drainer;
  std::atomic<bool> stop_drain{false};
  // What the running browser was started with.
  fs::path profile;
  bool headless = false;
  std::optional<fs::path> download_dir;
  pid_t browser_pid = -1;
  // Ends the group should this program die without shutting it down (Linux).
  procs::Watcher watcher;
  // Our record in the profile, once published.
  std::optional<record::BrowserRecord> own_record;
  // Interaction lock.
  bool locked = false;
  std::optional<std::string> overlay_script_id;

  // ---- a browser left by a program that died -------------------------------------------
  // Ends a browser that a program killed hard left on the profile; refuses one whose
  // program still runs.
  void end_left_browser(const fs::path& prof) {
    const auto left = record::settle_left_browser(prof, options.chromedriver, options.shutdown_grace);
    if (left.kind == record::Left::remains) {
      std::string pids;
      for (const pid_t pid : left.remaining) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
      print_line("Could not end the browser left running on " + prof.string() + " by process " +
                 std::to_string(left.pid) + ", which no longer runs: process" +
                 (left.remaining.size() == 1 ? " " : "es ") + pids + " still run" +
                 (left.remaining.size() == 1 ? "s" : ""));
    }
    if (left.kind == record::Left::in_use || left.kind == record::Left::remains) {
      const pid_t pid = left.kind == record::Left::in_use ? left.pid : left.remaining.front();
      throw in_use(prof, pid);
    }
    if (left.kind == record::Left::ended)
      print_line("Ended a browser left running on " + prof.string() + " by process " + std::to_string(left.pid) +
                 ", which no longer runs");
  }

  // Keeps a record of the chromedriver just started (and, with it, of its browser).
  void publish_record(const fs::path& prof) {
    auto stamp = record::stamp_of(driver_pid);
    if (!stamp) return;  // already gone: the start fails on its own
    auto r = record::new_record(prof, options.chromedriver, *stamp);
    try {
      if (!record::create(r)) {
        // Another record: a browser left behind is ended, one in use refused (throws).
        end_left_browser(prof);
        // Past the profile lock check, another computer's record is out of date.
        if (!record::create(r)) record::replace(r);
      }
      own_record = r;
    } catch (const std::system_error& e) {
      log()->warn("Cannot keep the browser record in {}: {}", prof.string(), e.what());
    }
  }

  void record_browser() {
    if (!own_record || browser_pid <= 0) return;
    own_record->browser = record::stamp_of(browser_pid);
    try {
      record::replace(*own_record);
    } catch (const std::system_error& e) {
      log()->warn("Cannot update the browser record in {}: {}", own_record->profile.string(), e.what());
    }
  }

  // ---- profile lock ----------------------------------------------------------------
  // Chromium marks a profile in use with the symlink SingletonLock -> "<host>-<pid>".
  void check_profile_lock(const fs::path& prof) {
    const fs::path lock = prof / "SingletonLock";
    std::error_code ec;
    fs::path target = fs::read_symlink(lock, ec);
    if (ec) return;  // no lock
    const std::string t = target.string();
    const auto dash = t.rfind('-');
    const std::string host = dash == std::string::npos ? t : t.substr(0, dash);
    long pid = 0;
    try {
      if (dash != std::string::npos) pid = std::stol(t.substr(dash + 1));
    } catch (const std::exception&) {
      pid = 0;
    }
    if (host != procs::host_name())
      throw BrowserError("Browser profile " + path_text(prof) + " is locked by a browser on another computer (" +
                         host + "); close that browser, or remove " + path_text(lock) + " if it is gone");
    if (pid > 0 && procs::is_running(static_cast<pid_t>(pid)) && procs::looks_like_browser(static_cast<pid_t>(pid)))
      throw in_use(prof, pid);
    clear_lock_files(prof);
    log()->info("Cleared a stale lock of browser profile {} left by process {}", prof.string(), pid);
  }

  static void clear_lock_files(const fs::path& prof) {
    std::error_code ec;
    for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) fs::remove(prof / name, ec);
  }

  // After our browser ended: its lock, if it could not remove it itself, goes too.
  void clear_own_lock() {
    if (profile.empty() || browser_pid <= 0) return;
    std::error_code ec;
    fs::path target = fs::read_symlink(profile / "SingletonLock", ec);
    if (ec) return;
    if (target.string() == procs::host_name() + "-" + std::to_string(browser_pid) && !procs::is_running(browser_pid))
      clear_lock_files(profile);
  }

  // ---- chromedriver ----------------------------------------------------------------
  // Reads chromedriver's banner: its version, then the port it took.
  std::pair<std::optional<Version>, std::uint16_t> read_banner() {
    static const std::regex port_re(R"(started successfully on port (\d+))");
    static const std::regex version_re(R"(Starting ChromeDriver (\d+\.\d+\.\d+\.\d+))");
    std::string out;
    std::optional<Version> version;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.start_timeout);
    for (;;) {
      std::smatch m;
      if (!version && std::regex_search(out, m, version_re)) version = find_version(m[1].str());
      if (std::regex_search(out, m, port_re)) return {version, static_cast<std::uint16_t>(std::stoi(m[1].str()))};
      // A wrong major version is known from the first line: no need to wait for the port.
      if (version) {
        auto cv = chromium_version(options.chromium);
        if (cv && cv->major != version->major) return {version, 0};
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        throw BrowserError("chromedriver " + path_text(options.chromedriver) + " did not start within " +
                           std::to_string(static_cast<int>(options.start_timeout)) + " s; it said: " + out);
      // A stop request ends the wait; the caller ends chromedriver.
      pollfd p[2] = {{driver_out, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
      int r = ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
      throw_if_stop_requested();
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw BrowserError("cannot read chromedriver's output");
      if (r == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(driver_out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string msg = "chromedriver " + path_text(options.chromedriver) + " ended at start; it said: " + out;
        if (out.find("port not available") != std::string::npos || out.find("Address already in use") != std::string::npos)
          throw PortTaken(msg);
        throw BrowserError(msg);
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  void start_drainer() {
    stop_drain = false;
    int fd = driver_out;
    drainer = std::thread([this, fd] {
      // chromedriver (and the browser it starts) write here; keep the pipe from filling.
      std::string pending;
      while (!stop_drain) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          log()->debug("chromedriver: {}", pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
    });
  }

  void start(const fs::path& prof, bool want_headless, const std::optional<fs::path>& dl) {
    std::error_code ec;
    if (!fs::exists(options.chromedriver, ec))
      throw BrowserError("chromedriver not found at " + path_text(options.chromedriver) +
                         " (Debian package chromium-driver)");
    if (!fs::exists(options.chromium, ec))
      throw BrowserError("Chromium not found at " + path_text(options.chromium) + " (Debian package chromium)");
    fs::create_directories(prof);
    if (dl) fs::create_directories(*dl);
    end_left_browser(prof);
    check_profile_lock(prof);
    throw_if_stop_requested();  // nothing is started after a stop

    std::optional<Version> browser_version, driver_version;
    std::uint16_t port = 0;
    for (int attempt = 1;; ++attempt) {
      procs::Spawned driver;
      try {
        driver = procs::spawn_group_leader({options.chromedriver.string(), "--port=0"});
      } catch (const std::system_error& e) {
        throw BrowserError("cannot start chromedriver " + path_text(options.chromedriver) + ": " + e.what());
      }
      driver_pid = driver.pid;
      driver_out = driver.out_fd;
      try {
        if (watcher_wanted()) watcher = procs::spawn_group_watcher(driver_pid, kOrphanGraceSeconds, prof);
        publish_record(prof);
        // Chromium's version is read while chromedriver starts up.
        if (attempt == 1) browser_version = chromium_version(options.chromium);
        std::tie(driver_version, port) = read_banner();
        break;
      } catch (const PortTaken& e) {
        // chromedriver takes a free IPv6 port and then wants the same number on IPv4,
        // which another program may hold: a fresh start picks another port.
        stop_processes(/*graceful=*/false);
        if (attempt == kDriverStartAttempts) throw;
        log()->debug("chromedriver could not take its port, starting it again: {}", e.what());
      } catch (...) {
        stop_processes(/*graceful=*/false);
        throw;
      }
    }
    try {
      if (!browser_version)
        throw BrowserError("cannot read the version of Chromium " + path_text(options.chromium));
      if (!driver_version)
        throw BrowserError("cannot read the version of chromedriver " + path_text(options.chromedriver));
      if (driver_version->major != browser_version->major)
        throw BrowserError("chromedriver " + driver_version->text + " (" + options.chromedriver.string() +
                           ") does not match Chromium " + browser_version->text + " (" + options.chromium.string() +
                           "): their major versions " + std::to_string(driver_version->major) + " and " +
                           std::to_string(browser_version->major) +
                           " must be equal; install chromium and chromium-driver of the same release");
      driver_port = port;
      start_drainer();

      json args = json::array();
      for (const auto& f : chromium_arguments(want_headless)) args.push_back(f);
      args.push_back("--user-data-dir=" + prof.string());
      json chrome_options = {{"binary", options.chromium.string()}, {"args", args}};
      if (dl) {
        // Windowless Chromium (new headless) follows these preferences too.
        chrome_options["prefs"] = {
            {"download.default_directory", dl->string()},
            {"download.prompt_for_download", false},
            {"download.directory_upgrade", true},
            {"savefile.default_directory", dl->string()},
            {"profile.default_content_setting_values.automatic_downloads", 1},
        };
      }
      json caps = {{"browserName", "chrome"}, {"goog:chromeOptions", chrome_options}};
      try {
        session = Session::create(server_url(), caps);
      } catch (const StopRequested&) {
        driver_busy = true;
        throw;
      } catch (const WebDriverError& e) {
        // A browser that took the profile meanwhile is the likely cause: say so.
        check_profile_lock(prof);
        std::string hint;
        if (!want_headless && !get_env("DISPLAY") && !get_env("WAYLAND_DISPLAY"))
          hint = " (a browser window needs a display and DISPLAY is not set: run in a desktop session or "
                 "under Xvfb, or set VELLUMGRID_BROWSER_HEADLESS=1)";
        throw BrowserError("Chromium did not start on profile " + path_text(prof) + ": " + e.what() + hint);
      }
      const json& c = session->capabilities();
      if (c.contains("goog:processID") && c["goog:processID"].is_number_integer())
        browser_pid = c["goog:processID"].get<pid_t>();
      record_browser();
      profile = prof;
      headless = want_headless;
      download_dir = dl;
      log()->info("Browser started on profile {} ({}), chromedriver port {}", prof.string(),
                  want_headless ? "headless" : "window", driver_port);
    } catch (...) {
      stop_processes(/*graceful=*/false);
      throw;
    }
  }

  std::string server_url() const { return "http://127.0.0.1:" + std::to_string(driver_port); }

  bool browser_in_group() const {
    return browser_pid > 0 && procs::is_running(browser_pid) && ::getpgid(browser_pid) == driver_pid;
  }

  // Ends the session, chromedriver and the browser; nothing of ours is left running.
  void stop_processes(bool graceful = true) {
    const double grace = stop_requested() ? std::min(options.shutdown_grace, kStopGraceSeconds) : options.shutdown_grace;
    if (session) {
      session->quit();  // closes the browser: it writes its profile and removes its lock
      // Once a stop was requested nothing more waits on a chromedriver that did not answer.
      if (session->quit_unanswered() && stop_requested()) driver_busy = true;
      session.reset();
    }
    if (driver_pid > 0) {
      if (driver_busy) {
        // chromedriver answers nothing (not even /shutdown) until the abandoned command
        // ends: the browser is asked to close by signal, which also writes its profile,
        // and then chromedriver is ended the same way.
        procs::dismiss_watcher(watcher);
        if (graceful && browser_in_group()) {
          ::kill(browser_pid, SIGTERM);
          procs::wait_until_stoppable([this] { return !procs::is_running(browser_pid); }, grace);
        }
        ::kill(driver_pid, SIGTERM);
      } else if (driver_port != 0) {
        try {
          http::KeepAliveClient c("127.0.0.1", driver_port);
          c.request("GET", "/shutdown", "", stop_requested() ? grace : 5);
        } catch (const std::exception&) {
          // Already gone.
        } catch (const StopRequested&) {
          // A second stop request: what is left is ended by signal below.
        }
      }
      // The group is ended in order from here on: its watcher would only be waited for.
      procs::dismiss_watcher(watcher);
      // A browser that outlived its session (chromedriver gone or stuck) is asked to
      // close by signal, which also writes its profile, before the grace period runs.
      if (graceful && browser_in_group()) ::kill(browser_pid, SIGTERM);
      const pid_t group = driver_pid;
      if (graceful && !procs::wait_until_stoppable([group] { return procs::running_members(group).empty(); }, grace))
        log()->warn("Browser processes did not end within {} s; killing them", grace);
      // Whatever is left of the group (a browser that hung, helpers) goes now.
      procs::kill_group(driver_pid);
      procs::reap_child(driver_pid, 5);
      procs::wait_group_gone(driver_pid, 5);
    }
    stop_drain = true;
    if (drainer.joinable()) drainer.join();
    if (driver_out >= 0) ::close(driver_out);
    driver_out = -1;
    procs::dismiss_watcher(watcher);
    clear_own_lock();
    if (own_record) record::remove_if_ours(*own_record);
    own_record.reset();
    driver_pid = -1;
    driver_busy = false;
    driver_port = 0;
    browser_pid = -1;
    locked = false;
    overlay_script_id.reset();
  }

  // Whether the running browser still answers; switches to a remaining window when the
  // current one was closed.
  bool alive() {
    if (!session || driver_pid <= 0 || !procs::is_running(driver_pid)) return false;
    try {
      session->current_url();
      return true;
    } catch (const BrowserGoneError&) {
      return false;
    } catch (const WebDriverError& e) {
      if (e.code() != "no such window") return false;
      try {
        auto handles = session->window_handles();
        if (handles.empty()) return false;
        session->switch_to_window(handles.front());
        return true;
      } catch (const WebDriverError&) {
        return false;
      }
    }
  }

  Session& need_session() {
    if (!session) throw BrowserError("The browser is not started (initialize was not called)");
    return *session;
  }
};

BrowserManager::BrowserManager() : BrowserManager(BrowserOptions{}) {}
BrowserManager::BrowserManager(BrowserOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

BrowserManager::~BrowserManager() {
  try {
    shutdown();
  } catch (...) {
  }
}

Session& BrowserManager::initialize(const std::string& integration, const fs::path& profile_dir, bool headless,
                                    std::optional<fs::path> download_dir) {
  auto& s = *impl_;
  const bool want_headless = headless || get_env("VELLUMGRID_BROWSER_HEADLESS").value_or("") == "1";
  const fs::path prof = fs::absolute(profile_dir).lexically_normal();
  std::optional<fs::path> dl;
  if (download_dir) dl = fs::absolute(*download_dir).lexically_normal();
  if (s.session) {
    if (s.profile == prof && s.headless == want_headless && s.download_dir == dl && s.alive()) {
      log()->debug("Reusing the browser for {}", integration);
      return *s.session;
    }
    log()->info("Starting a new browser for {}", integration);
    s.stop_processes();
  }
  s.start(prof, want_headless, dl);
  return *s.session;
}

void BrowserManager::shutdown() { impl_->stop_processes(); }

Session* BrowserManager::session() const { return impl_->session.get(); }
long BrowserManager::process_group() const { return impl_->driver_pid; }
bool BrowserManager::interaction_locked() const { return impl_->locked; }

void BrowserManager::navigate_and_wait(const std::string& url, const std::optional<std::string>& ready_selector,
                                       double timeout) {
  Session& s = impl_->need_session();
  auto& c = clock();
  const double deadline = c.monotonic() + timeout;
  s.get(url);
  for (;;) {
    json state = s.execute_script("return document.readyState;");
    if (state.is_string() && state.get<std::string>() == "complete") break;
    if (c.monotonic() >= deadline)
      throw TimeoutError("timeout", "timed out after " + std::to_string(timeout) + " s waiting for " + url + " to load");
    c.sleep(kPollSeconds);
  }
  if (ready_selector) s.wait_for_present(By::css_selector, *ready_selector, std::max(0.0, deadline - c.monotonic()));
}

void BrowserManager::cleanup_stale_overlay() {
  auto& s = *impl_;
  if (!s.session) return;
  try {
    if (s.overlay_script_id) {
      s.session->execute_cdp("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", *s.overlay_script_id}});
      s.overlay_script_id.reset();
    }
    s.session->execute_script(js::overlay_remove);
  } catch (const BrowserGoneError&) {
    throw;
  } catch (const WebDriverError& e) {
    log()->warn("Could not remove the agent banner: {}", e.what());
  }
  s.locked = false;
}

void BrowserManager::set_interaction_lock(bool locked) {
  auto& s = *impl_;
  if (!s.session) {
    s.locked = false;
    return;
  }
  if (locked) {
    // The banner is a courtesy to the admin: a page that refuses it does not fail a run.
    try {
      if (!s.overlay_script_id) {
        json r = s.session->execute_cdp("Page.addScriptToEvaluateOnNewDocument", {{"source", js::overlay_install}});
        if (r.is_object() && r.contains("identifier") && r["identifier"].is_string())
          s.overlay_script_id = r["identifier"].get<std::string>();
      }
      s.session->execute_script(js::overlay_install);
    } catch (const BrowserGoneError&) {
      throw;
    } catch (const WebDriverError& e) {
      log()->warn("Could not show the agent banner: {}", e.what());
    }
    s.locked = true;
    return;
  }
  // Unlocking runs in final steps after failures too: it never throws.
  s.locked = false;
  try {
    if (s.overlay_script_id) {
      auto id = *s.overlay_script_id;
      s.overlay_script_id.reset();
      s.session->execute_cdp("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", id}});
    }
    s.session->execute_script(js::overlay_remove);
  } catch (const std::exception& e) {
    log()->warn("Could not remove the agent banner: {}", e.what());
  }
}

void BrowserManager::capture_screenshot(const std::string& path) {
  auto& s = *impl_;
  Session& session = s.need_session();
  // The picture shows the page, not our banner.
  bool hidden = false;
  if (s.locked) {
    try {
      session.execute_script(js::overlay_visibility, json::array({"hidden"}));
      hidden = true;
    } catch (const WebDriverError&) {
    }
  }
  try {
    session.save_screenshot(path);
  } catch (...) {
    if (hidden) {
      try {
        session.execute_script(js::overlay_visibility, json::array({""}));
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  if (hidden) {
    try {
      session.execute_script(js::overlay_visibility, json::array({""}));
    } catch (const WebDriverError&) {
    }
  }
}

bool BrowserManager::set_input_value(const std::vector<std::string>& selectors, const std::string& text) {
  auto& s = *impl_;
  if (!s.session) return false;
  for (const auto& selector : selectors) {
    std::vector<Element> found;
    try {
      found = s.session->find_elements(By::css_selector, selector);
    } catch (const BrowserGoneError&) {
      throw;
    } catch (const WebDriverError& e) {
      log()->debug("set_input_value: selector {} failed: {}", selector, e.what());
      continue;
    }
    for (const auto& e : found) {
      try {
        if (!e.is_displayed() || !e.is_enabled()) continue;
        e.clear();
        e.send_keys(text);
        return true;
      } catch (const BrowserGoneError&) {
        throw;
      } catch (const WebDriverError& err) {
        log()->debug("set_input_value: input of {} not usable: {}", selector, err.what());
      }
    }
  }
  return false;
}

std::optional<Element> BrowserManager::wait_for_interactable_in_container(const Element& container,
                                                                          const std::vector<std::string>& selectors,
                                                                          double max_wait) {
  auto& c = clock();
  const double deadline = c.monotonic() + max_wait;
  for (;;) {
    for (const auto& selector : selectors) {
      std::vector<Element> found;
      try {
        found = container.find_elements(By::css_selector, selector);
      } catch (const StaleElementReferenceError&) {
        return std::nullopt;  // the container left the page: nothing inside it will appear
      } catch (const BrowserGoneError&) {
        throw;
      } catch (const WebDriverError& e) {
        log()->debug("wait_for_interactable_in_container: selector {} failed: {}", selector, e.what());
        continue;
      }
      for (const auto& e : found) {
        try {
          if (e.is_displayed() && e.is_enabled()) return e;
        } catch (const BrowserGoneError&) {
          throw;
        } catch (const WebDriverError&) {
        }
      }
    }
    if (c.monotonic() >= deadline) return std::nullopt;
    c.sleep(kPollSeconds);
  }
}

}  // namespace vellumgrid::common::browser
