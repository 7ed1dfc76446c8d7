// The status report, in process, from tables of log contents: damaged and missing files
// end only their own section.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/printer.hpp"
#include "sync_home.hpp"
#include "syncctl/commands.hpp"
#include "syncctl/program.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Tests write log contents under the test home, then compare whole lists of printed lines, so an
// extra or missing blank line fails as surely as a wrong word. Most go through the full status
// command; the export listing is also called directly.
class StatusTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    // With this platform name the scheduler part is the single line "not configured for this OS".
    // middle() counts on that: a longer scheduler part would shift its fixed offset of 15.
    common::set_platform_name("Linux");
  }
  Lines report() {
    // The capture has to exist before dispatch runs and be read before it goes out of scope. Exit
    // status 0 is expected here for every report, including those over damaged logs.
    common::CapturePrinter out;
    EXPECT_EQ(dispatch({"vellumgrid-sync", "status"}), 0);
    return out.lines();
  }
  // The report between the "Scheduler:" line and the daemon section.
  Lines middle() {
    const Lines all = report();
    // Searched from the back, because notes may follow the daemon line. The space in "Daemon: "
    // keeps the "Daemon log:" header line from matching. After the loop, end is one past the
    // daemon line.
    std::size_t end = all.size();
    while (end > 0 && all[end - 1].rfind("Daemon: ", 0) != 0) --end;
    // 17 is the shortest report: 15 header lines, a blank and the daemon line. The slice then runs
    // from 15 to 17 - 2 = 15 and is empty, which is how a test sees that no section was printed.
    EXPECT_GE(end, 17u);
    return Lines(all.begin() + 15, all.begin() + static_cast<long>(end) - 2);
  }
  Lines export_listing(const std::string& content, bool create = true) {
    const fs::path log = home() / "export.jsonl";
    std::error_code ec;
    // Clears what the previous case left, so that create = false really means a missing file and
    // not an old one.
    fs::remove(log, ec);
    if (create) write(log, content);
    common::CapturePrinter out;
    _print_export_log(log, "Calendly export log");
    return out.lines();
  }
  static std::string rec(const std::string& json_text) { return json_text + "\n"; }
};

TEST_F(StatusTest, FreshInstallation) {
  const auto& p = paths();
  const std::string profile = common::config().BROWSER_PROFILE_DIR.string();
  EXPECT_EQ(report(),
            (Lines{"Profile path:        " + profile,
                   "Profile exists:      True",
                   "Vellumgrid URL:      http://127.0.0.1:9",
                   "Workspace ID:        (not set)",
                   "Sync env file:       " + p.SYNC_ENV_FILE.string() + " (exists=False)",
                   "Configured apps:     calendly, chatgpt, linear",
                   "ChatGPT account ID:  (auto-discovered)",
                   "Sync interval:       86400s (24h)",
                   "Calendly CSV dir:    " + p.CALENDLY_DOWNLOAD_DIR.string(),
                   "ChatGPT CSV dir:     " + p.CHATGPT_DOWNLOAD_DIR.string(),
                   "Log file:            " + p.SYNC_LOG_PATH.string(),
                   "Daemon log:          " + p.DAEMON_LOG_PATH.string(),
                   "Audit log:           " + p.AUDIT_LOG_PATH.string(),
                   "PID file:            " + p.PID_FILE_PATH.string(),
                   "Scheduler:           not configured for this OS",
                   "",
                   "Daemon: not running",
                   "  Note: this PID check reflects foreground daemon mode.",
                   "  If Scheduler shows loaded, background sync is still active via OS scheduler."}));
  // The header doesn't show the Linear download directory, so its presence after the command is
  // checked on disk.
  EXPECT_TRUE(fs::is_directory(p.LINEAR_DOWNLOAD_DIR));

  // A report has already run in this process, so the changes below show up only if the settings
  // are read afresh each time.
  common::config().WORKSPACE_ID = "ws-1";
  common::config().CHATGPT_ACCOUNT_ID = "acct-7";
  // The hours are whole and rounded down: 5400 / 3600 = 1.5 is shown as 1h, while the default
  // 86400 gives exactly 24h.
  common::config().SYNC_INTERVAL_SECONDS = 5400;
  // Given in reverse on purpose: the report lists the apps as "calendly, linear", not in the order
  // of the variable.
  common::set_env("VELLUMGRID_SYNC_APPS", "linear,calendly");
  // An empty file is enough for exists=True; the line tells about presence, not content.
  write(p.SYNC_ENV_FILE, "");
  const Lines lines = report();
  EXPECT_EQ(lines[3], "Workspace ID:        ws-1");
  EXPECT_EQ(lines[4], "Sync env file:       " + p.SYNC_ENV_FILE.string() + " (exists=True)");
  EXPECT_EQ(lines[5], "Configured apps:     calendly, linear");
  EXPECT_EQ(lines[6], "ChatGPT account ID:  acct-7");
  EXPECT_EQ(lines[7], "Sync interval:       5400s (1h)");
}

TEST_F(StatusTest, LastSyncShowsTheLastLineOnly) {
  const std::string ok = R"({"started_at": "S1", "ended_at": "E1", "status": "success", "csv_path": "/d/c.csv", "app": "calendly"})";
  const std::string failed =
      R"({"started_at": "S2", "ended_at": "E2", "status": "failed", "step": "csvpush", "app": "linear", "error": "boom"})";
  struct Case {
    std::string log;
    Lines want;
  };
  // Trailing blank lines are passed over, but an unreadable last line is not: the section vanishes
  // instead of falling back to the good record before it. An array parses, so the heading is out
  // before the record proves unusable. In the third case an empty csv_path and a null error drop
  // their lines, a missing key reads "unknown", and the number 17 is printed as text.
  const Case cases[] = {
      {ok + "\n",
       {"", "Last sync:", "  App:       calendly", "  Status:    success", "  Started:   S1", "  Ended:     E1",
        "  CSV:       /d/c.csv"}},
      {ok + "\n" + failed + "\r\n\r\n\n",
       {"", "Last sync:", "  App:       linear", "  Status:    failed", "  Started:   S2", "  Ended:     E2",
        "  Error:     boom"}},
      {R"({"status": "failed", "csv_path": "", "error": null, "started_at": 17})" "\n",
       {"", "Last sync:", "  App:       unknown", "  Status:    failed", "  Started:   17", "  Ended:     unknown"}},
      // Console output of a background run came last.
      {ok + "\n" + failed + "\nSync not needed\n", {}},
      {ok + "\n[1, 2]\n", {"", "Last sync:"}},
      {ok + "\n{\"app\": \"calen", {}},
      {"\n  \n", {}},
  };
  for (const auto& c : cases) {
    write(paths().SYNC_LOG_PATH, c.log);
    EXPECT_EQ(middle(), c.want) << c.log;
  }
}

TEST_F(StatusTest, ExportLogListing) {
  // The index is in the timestamp, the file name and the size (record 8 is T8, c8.csv, 108 bytes),
  // so an expected line shows which record it came from.
  auto record = [](int i) {
    return "{\"timestamp\": \"T" + std::to_string(i) + "\", \"status\": \"success\", \"csv_path\": \"/x/c" +
           std::to_string(i) + ".csv\", \"csv_size_bytes\": " + std::to_string(100 + i) + "}\n";
  };
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += record(i);
  const std::string f1 = R"({"timestamp": "T1", "status": "failed", "error": "no table"})";
  const std::string s2 = R"({"timestamp": "T2", "status": "success", "csv_path": "/a/b/c.csv", "csv_size_bytes": 42})";

  struct Case {
    std::string name, content;
    Lines want;
  };
  // The heading counts lines after trailing white space is dropped, including damaged and inner
  // blank ones; listing stops at the first line it can't use. So record, blank, record gives "of
  // 3" but one entry. Invalid UTF-8 is different: it suppresses even the heading and the good
  // record before it. Only the exact status "success" gets the file form; "Success" is shown as a
  // failure with "unknown error". A user count of 0, null or empty text is left out.
  const Case cases[] = {
      {"empty", "", {}},
      {"white space only", " \n\t\r\n", {}},
      {"two records", f1 + "\n" + s2 + "\n",
       {"", "Calendly export log (last 5 of 2):", "  [T1] failed - no table", "  [T2] success - c.csv (42 bytes)"}},
      {"crlf", f1 + "\r\n" + s2 + "\r\n",
       {"", "Calendly export log (last 5 of 2):", "  [T1] failed - no table", "  [T2] success - c.csv (42 bytes)"}},
      {"twelve", twelve,
       {"", "Calendly export log (last 5 of 12):", "  [T8] success - c8.csv (108 bytes)",
        "  [T9] success - c9.csv (109 bytes)", "  [T10] success - c10.csv (110 bytes)",
        "  [T11] success - c11.csv (111 bytes)", "  [T12] success - c12.csv (112 bytes)"}},
      {"bad third of the last five", record(1) + record(2) + "not json\n" + record(4) + record(5),
       {"", "Calendly export log (last 5 of 5):", "  [T1] success - c1.csv (101 bytes)",
        "  [T2] success - c2.csv (102 bytes)"}},
      {"blank line inside", record(1) + "\n" + record(2) + "\n\n",
       {"", "Calendly export log (last 5 of 3):", "  [T1] success - c1.csv (101 bytes)"}},
      {"array line", record(1) + "[1]\n" + record(2), {"", "Calendly export log (last 5 of 3):", "  [T1] success - c1.csv (101 bytes)"}},
      {"csv_path not text", R"({"status": "success", "csv_path": 7})" "\n" + record(2),
       {"", "Calendly export log (last 5 of 2):"}},
      {"user counts",
       R"({"timestamp": "A", "status": "success", "csv_path": "/p/a.csv", "csv_size_bytes": 9, "user_count": 17})" "\n"
       R"({"timestamp": "B", "status": "success", "csv_path": "/p/b.csv", "csv_size_bytes": 9, "user_count": 0})" "\n"
       R"({"timestamp": "C", "status": "success", "csv_path": "/p/c.csv", "csv_size_bytes": 9, "user_count": null})" "\n"
       R"({"timestamp": "D", "status": "success", "csv_path": "/p/d.csv", "csv_size_bytes": 9, "user_count": ""})" "\n",
       {"", "Calendly export log (last 5 of 4):", "  [A] success - a.csv (9 bytes, 17 users)",
        "  [B] success - b.csv (9 bytes)", "  [C] success - c.csv (9 bytes)", "  [D] success - d.csv (9 bytes)"}},
      {"missing keys", R"({"status": "success"})" "\n" R"({})" "\n" R"({"status": "Success", "timestamp": ""})" "\n",
       {"", "Calendly export log (last 5 of 3):", "  [?] success -  (? bytes)", "  [?] ? - unknown error",
        "  [] Success - unknown error"}},
      {"not UTF-8", record(1) + "{\"status\": \"\xff\"}\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(export_listing(c.content), c.want) << c.name;
  // A missing file prints the same as an empty one: nothing, not even a heading.
  EXPECT_EQ(export_listing("", false), Lines{}) << "no file";
}

TEST_F(StatusTest, UploadAuditAndExportLogsInTheReport) {
  const auto& p = paths();
  write(p.CHATGPT_EXPORT_LOG_PATH, R"({"timestamp": "X1", "status": "failed", "error": "login page"})" "\n");
  // The three records cover an upload shown by file name without its directory, a failure with its
  // reason, and one lacking both app and error, which become "?" and "unknown error".
  write(p.AUDIT_LOG_PATH,
        R"({"timestamp": "T1", "app": "calendly", "status": "success", "csv_uploaded": "/dl/calendly_users_1.csv"})" "\n"
        R"({"timestamp": "T2", "app": "linear", "status": "failed", "error": "Network unavailable"})" "\n"
        R"({"timestamp": "T3", "status": "failed"})" "\n");
  EXPECT_EQ(middle(), (Lines{"", "ChatGPT export log (last 5 of 1):", "  [X1] failed - login page", "",
                             "Vellumgrid upload audit (last 5 of 3):", "  [T1] calendly success - uploaded calendly_users_1.csv",
                             "  [T2] linear failed - Network unavailable", "  [T3] ? failed - unknown error"}));

  // The fourth-last line is damaged: the fifth-last is shown, then the section ends and
  // the report goes on.
  std::string audit;
  // With six lines the last five are T2 to T6. T3 is cut off, so only T2 is printed and the intact
  // T4 to T6 are not, yet the heading still says 6.
  for (int i = 1; i <= 6; ++i) {
    audit += i == 3 ? std::string("{\"timestamp\": \"T3\", \"app\": \"cal") + "\n"
                    : "{\"timestamp\": \"T" + std::to_string(i) + "\", \"app\": \"linear\", \"status\": \"success\"}\n";
  }
  write(p.AUDIT_LOG_PATH, audit);
  // Without its log the ChatGPT section goes away entirely, blank line included.
  fs::remove(p.CHATGPT_EXPORT_LOG_PATH);
  write(p.LINEAR_DOWNLOAD_DIR / "linear_users_1.csv", "a,b\n");
  // These successes carry no csv_uploaded, so the entry ends in "uploaded " with nothing after it.
  // The Linear section behind it proves that the damage did not end the report.
  EXPECT_EQ(middle(), (Lines{"", "Vellumgrid upload audit (last 5 of 6):", "  [T2] linear success - uploaded ", "",
                             "Recent Linear CSVs (1):", "  linear_users_1.csv (4 bytes)"}));
}

TEST_F(StatusTest, RecentCsvFilesNewestFirstAndVanishedFilesSkipped) {
  const auto& p = paths();
  // No report has run yet in this test, so the directories are asked for before files go into
  // them.
  _ensure_dirs();
  const auto now = fs::file_time_type::clock::now();
  // File i holds i bytes and is 10 - i minutes old: file 7 is 3 minutes old, file 1 is 9. Setting
  // the times explicitly keeps the order from depending on how fast the files are written.
  for (int i = 1; i <= 7; ++i) {
    const fs::path f = p.CALENDLY_DOWNLOAD_DIR / ("calendly_users_" + std::to_string(i) + ".csv");
    write(f, std::string(static_cast<std::size_t>(i), 'x'));
    fs::last_write_time(f, now - std::chrono::minutes(10 - i));
  }
  // Neither name fits the listed pattern. Both are newer than the seven dated files, so if one
  // were accepted it would head the list and raise the count.
  write(p.CALENDLY_DOWNLOAD_DIR / "calendly_users_8.csv.part", "x");
  write(p.CALENDLY_DOWNLOAD_DIR / "calendly_other.csv", "x");
  // A file removed between the listing and the reading of its details looks like this.
  fs::create_symlink(p.CALENDLY_DOWNLOAD_DIR / "gone.csv", p.CALENDLY_DOWNLOAD_DIR / "calendly_users_9.csv");
  // Nothing stands between the prefix and ".csv", and the file is empty; it is listed all the
  // same, with 0 bytes.
  write(p.CHATGPT_DOWNLOAD_DIR / "chatgpt_users_.csv", "");
  // The heading counts all 7 readable matches though only the newest five are listed. The dangling
  // link fits the pattern but is in neither the list nor the count.
  EXPECT_EQ(middle(), (Lines{"", "Recent Calendly CSVs (7):", "  calendly_users_7.csv (7 bytes)",
                             "  calendly_users_6.csv (6 bytes)", "  calendly_users_5.csv (5 bytes)",
                             "  calendly_users_4.csv (4 bytes)", "  calendly_users_3.csv (3 bytes)", "",
                             "Recent ChatGPT CSVs (1):", "  chatgpt_users_.csv (0 bytes)"}));
}

TEST_F(StatusTest, DaemonStateFromThePidFile) {
  pid_t child = ::fork();
  // _exit ends the child without running the exit handlers or flushing the output buffers it
  // inherited from the test process. The wait that follows matters too: until reaped, a zombie
  // would still hold the id.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);  // an id that no process has now
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(child);
  struct Case {
    std::string content;
    std::string line;
  };
  // White space around the number is accepted. 0 and -1 are numbers but not process ids: to kill()
  // they mean the caller's group and every process it may signal, so a plain existence probe could
  // take them for running.
  for (const auto& c : {Case{self, "Daemon: running (pid " + self + ")"},
                        Case{" " + self + "\n", "Daemon: running (pid " + self + ")"},
                        Case{dead, "Daemon: stale PID file (pid " + dead + " not running)"},
                        Case{"abc", "Daemon: invalid PID file"}, Case{"", "Daemon: invalid PID file"},
                        Case{"0", "Daemon: invalid PID file"}, Case{"-1", "Daemon: invalid PID file"}}) {
    write(paths().PID_FILE_PATH, c.content);
    const Lines lines = report();
    // 15 header lines, a blank and the daemon line: the two notes of the "not running" report must
    // not appear when a PID file exists. Stopping here also protects the indexing below.
    ASSERT_EQ(lines.size(), 17u) << c.content;
    EXPECT_EQ(lines[15], "");
    EXPECT_EQ(lines[16], c.line) << c.content;
  }
}

}  // namespace
}  // namespace vellumgrid::syncctl
