#pragma once
// The record a browser manager keeps in the profile directory while its browser runs:
// who started it (pid and start time) and the processes it started. A program killed
// hard leaves its browser running on the profile; the next manager reads the record to
// tell such a browser, which it ends, from one that is in use, which it leaves alone.
// Only processes that are still the ones recorded (same start time) and still run this
// program's chromedriver or name the profile are ever ended.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vellumgrid::common::browser::record {

// One process for good: a pid that is reused comes with a later start time.
struct Stamp {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const Stamp&) const = default;
};
// The stamp of a running process; nullopt when none runs with that pid.
std::optional<Stamp> stamp_of(pid_t pid);
// Whether that very process still runs.
bool still_runs(const Stamp& s);

struct BrowserRecord {
  std::string host;     // the computer, as Chromium names it in its lock
  std::string boot_id;  // start times count from this boot
  std::filesystem::path profile;
  std::filesystem::path chromedriver;  // as started (its argv[0])
  Stamp owner;                         // the program whose manager started the browser
  Stamp driver;                        // chromedriver, leader of the browser's process group
  std::optional<Stamp> browser;        // Chromium, once its session named it
};

// <profile>/vellumgrid-browser.json: one JSON object, replaced whole.
std::filesystem::path record_path(const std::filesystem::path& profile);
std::string to_text(const BrowserRecord& r);
// nullopt when the text is not a record.
std::optional<BrowserRecord> from_text(const std::string& text);

// A record for a browser started now by this process.
BrowserRecord new_record(const std::filesystem::path& profile, const std::filesystem::path& chromedriver,
                         const Stamp& driver);
// Publishes the record unless one is already there (exactly one of racing managers
// wins); false when one is there.
bool create(const BrowserRecord& r);
// Replaces our own record (the browser's pid became known).
void replace(const BrowserRecord& r);
// Removes the profile's record when it is this one (never another manager's).
void remove_if_ours(const BrowserRecord& r);

// What the profile's record says before a start. A record counts only when it is a
// regular file of this user; a link, a FIFO or another user's file is left out of
// account (and replaced by the next record this user's manager publishes).
struct Left {
  enum Kind {
    none,     // nothing of a recorded browser runs (a stale record is removed)
    in_use,   // its owner runs: the browser is in use
    ended,    // its owner no longer runs: its processes were ended, the record removed
    remains,  // its owner no longer runs, but some of its processes did not end
    foreign,  // the record is another computer's: left alone
  } kind = none;
  pid_t pid = 0;  // in_use: the browser (or chromedriver); ended, remains: the owner
  std::vector<pid_t> remaining;  // remains: those still running
};
// Reads the profile's record and acts on it as Left says. Of the recorded processes only
// those that still have their recorded start time and are still ours count: chromedriver
// when it runs `chromedriver` (this program's, whatever path the record names), the
// browser and its helpers when they name the profile. `grace_seconds` is how long the
// left browser gets to close itself before it is killed.
Left settle_left_browser(const std::filesystem::path& profile, const std::filesystem::path& chromedriver,
                         double grace_seconds);

}  // namespace vellumgrid::common::browser::record
