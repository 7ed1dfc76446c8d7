#include "common/browser/record.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/browser/procs.hpp"
#include "common/fsutil.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"

namespace vellumgrid::common::browser::record {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("vellumgrid.common.browser"); }

json stamp_json(const Stamp& s) { return {{"pid", s.pid}, {"start", s.start}}; }

std::optional<Stamp> stamp_from(const json& j) {
  if (!j.is_object() || !j.contains("pid") || !j.contains("start") || !j["pid"].is_number_integer() ||
      !j["start"].is_number_unsigned())
    return std::nullopt;
  const auto pid = j["pid"].get<long long>();
  if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
  return Stamp{static_cast<pid_t>(pid), j["start"].get<unsigned long long>()};
}

// Signals the process only if it is still the stamped one. The pidfd pins the process
// before its start time is compared, so a pid reused in between is never hit.
bool signal_stamped(const Stamp& s, int sig) {
  // Through syscall(): this glibc's <sys/pidfd.h> cannot be used from C++.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  if (fd < 0) return false;
  const bool sent = still_runs(s) && ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

bool any_runs(const std::vector<Stamp>& stamps) {
  return std::any_of(stamps.begin(), stamps.end(), still_runs);
}

bool wait_all_gone(const std::vector<Stamp>& stamps, double seconds) {
  return procs::wait_until([&] { return !any_runs(stamps); }, seconds);
}

// Whether the process runs the program `path` names (through links, as the kernel shows
// it in /proc/<pid>/exe; a program file replaced since it started still counts).
bool runs_program(pid_t pid, const fs::path& path) {
  std::error_code ec;
  const fs::path program = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  return exe == program || exe.string() == program.string() + " (deleted)";
}

// The record's processes that are still ours: the recorded chromedriver when it has its
// recorded start time and runs this program's chromedriver, the recorded browser when it
// has its start time and names the profile, and the browser's helpers (in the group of
// the recorded chromedriver, naming the profile, started after it; a group's id is not
// reused while a member lives). The path the record names is never taken for ours.
std::vector<Stamp> our_processes(const BrowserRecord& r, const fs::path& chromedriver) {
  const std::string flag = "--user-data-dir=" + r.profile.string();
  const auto names_profile = [&](const std::vector<std::string>& argv) {
    return std::find(argv.begin(), argv.end(), flag) != argv.end();
  };
  std::vector<Stamp> out;
  // The start time is compared on both sides of reading the program, so it is that process's.
  if (still_runs(r.driver) && runs_program(r.driver.pid, chromedriver) && still_runs(r.driver))
    out.push_back(r.driver);
  if (r.browser && still_runs(*r.browser) && names_profile(procs::command_line(r.browser->pid)) &&
      std::find(out.begin(), out.end(), *r.browser) == out.end())
    out.push_back(*r.browser);
  for (const auto& p : procs::list_processes()) {
    if (p.pgid != r.driver.pid || !names_profile(p.argv)) continue;
    const auto s = stamp_of(p.pid);
    if (s && s->start >= r.driver.start && std::find(out.begin(), out.end(), *s) == out.end()) out.push_back(*s);
  }
  return out;
}

// Removes the file only while it still holds `text` (another manager may have replaced it).
void remove_if_unchanged(const fs::path& path, const std::string& text) {
  try {
    if (read_own_file(path) == text) fs::remove(path);
  } catch (const std::exception& e) {
    log()->warn("Could not remove {}: {}", path.string(), e.what());
  }
}

}  // namespace

std::optional<Stamp> stamp_of(pid_t pid) {
  auto start = procs::start_time(pid);
  if (!start) return std::nullopt;
  return Stamp{pid, *start};
}

bool still_runs(const Stamp& s) { return s.pid > 0 && procs::start_time(s.pid) == s.start; }

fs::path record_path(const fs::path& profile) { return profile / "vellumgrid-browser.json"; }

std::string to_text(const BrowserRecord& r) {
  json j = {{"host", r.host},
            {"boot_id", r.boot_id},
            {"profile", r.profile.string()},
            {"chromedriver", r.chromedriver.string()},
            {"owner", stamp_json(r.owner)},
            {"driver", stamp_json(r.driver)}};
  if (r.browser) j["browser"] = stamp_json(*r.browser);
  return j.dump() + "\n";
}

std::optional<BrowserRecord> from_text(const std::string& text) {
  auto j = try_parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  for (const char* key : {"host", "boot_id", "profile", "chromedriver"})
    if (!j->contains(key) || !(*j)[key].is_string()) return std::nullopt;
  BrowserRecord r;
  r.host = (*j)["host"].get<std::string>();
  r.boot_id = (*j)["boot_id"].get<std::string>();
  r.profile = (*j)["profile"].get<std::string>();
  r.chromedriver = (*j)["chromedriver"].get<std::string>();
  auto owner = stamp_from(j->value("owner", json()));
  auto driver = stamp_from(j->value("driver", json()));
  if (!owner || !driver) return std::nullopt;
  r.owner = *owner;
  r.driver = *driver;
  if (j->contains("browser")) {
    r.browser = stamp_from((*j)["browser"]);
    if (!r.browser) return std::nullopt;
  }
  return r;
}

BrowserRecord new_record(const fs::path& profile, const fs::path& chromedriver, const Stamp& driver) {
  BrowserRecord r;
  r.host = procs::host_name();
  r.boot_id = procs::boot_id();
  r.profile = profile;
  r.chromedriver = chromedriver;
  r.owner = stamp_of(::getpid()).value_or(Stamp{::getpid(), 0});
  r.driver = driver;
  return r;
}

bool create(const BrowserRecord& r) {
  static std::atomic<int> counter{0};
  const fs::path path = record_path(r.profile);
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                                             "-" + std::to_string(counter++));
  atomic_write_file(tmp, to_text(r), 0600);
  // A hard link publishes the whole file only where none is: one winner.
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  // A file system without hard links: the check and the write are two steps there.
  std::error_code ec;
  if (fs::exists(path, ec)) return false;
  replace(r);
  return true;
}

void replace(const BrowserRecord& r) { atomic_write_file(record_path(r.profile), to_text(r), 0600); }

void remove_if_ours(const BrowserRecord& r) {
  const fs::path path = record_path(r.profile);
  try {
    auto text = read_own_file(path);
    if (!text) return;
    auto current = from_text(*text);
    if (current && current->owner == r.owner && current->driver == r.driver) remove_if_unchanged(path, *text);
  } catch (const std::exception& e) {
    log()->warn("Could not remove {}: {}", path.string(), e.what());
  }
}

Left settle_left_browser(const fs::path& profile, const fs::path& chromedriver, double grace_seconds) {
  const fs::path path = record_path(profile);
  std::optional<std::string> text;
  try {
    text = read_own_file(path);
  } catch (const std::exception& e) {
    log()->warn("Ignored the browser record {}: {}", path.string(), e.what());
    return {};
  }
  if (!text) return {};
  auto r = from_text(*text);
  if (!r) {
    log()->warn("Removed {}: it is not a browser record", path.string());
    remove_if_unchanged(path, *text);
    return {};
  }
  if (r->host != procs::host_name()) return {Left::foreign, 0, {}};
  std::error_code ec;
  // After a reboot nothing recorded runs; a record copied along with a profile is not
  // about this one.
  if (r->boot_id != procs::boot_id() || !fs::equivalent(r->profile, profile, ec)) {
    remove_if_unchanged(path, *text);
    return {};
  }
  const auto ours = our_processes(*r, chromedriver);
  if (ours.empty()) {
    remove_if_unchanged(path, *text);
    return {};
  }
  if (still_runs(r->owner)) {
    const bool browser_runs = r->browser && std::find(ours.begin(), ours.end(), *r->browser) != ours.end();
    return {Left::in_use, browser_runs ? r->browser->pid : ours.front().pid, {}};
  }
  // The owner is gone: its browser is asked to close (it writes its profile), then killed.
  log()->info("Ending the browser left on {} by process {}", profile.string(), r->owner.pid);
  // Only those that took the signal are waited for (another user's would not).
  std::vector<Stamp> signalled;
  for (const auto& s : ours)
    if (signal_stamped(s, SIGTERM)) signalled.push_back(s);
  // After a stop request the program is on its way out: the browser gets a short grace.
  if (!procs::wait_until_stoppable([&] { return !any_runs(signalled); }, grace_seconds)) {
    for (const auto& s : signalled) signal_stamped(s, SIGKILL);
    wait_all_gone(signalled, 5);
  }
  Left left{Left::ended, r->owner.pid, {}};
  for (const auto& s : ours)
    if (still_runs(s)) left.remaining.push_back(s.pid);
  if (!left.remaining.empty()) {
    // Not ours to end after all (another user's), or stuck: the record stays for the
    // next start, which refuses the profile meanwhile.
    left.kind = Left::remains;
    return left;
  }
  remove_if_unchanged(path, *text);
  return left;
}

}  // namespace vellumgrid::common::browser::record
