// The built vellumgrid-sync as a subprocess: start-up, exit statuses and the paths that
// need no browser.
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "common/process.hpp"
#include "common/timeutil.hpp"
#include "sync_home.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Starts the program as a child process and compares its exit status, standard output and standard
// error with expected text. Tests steer it through variables set in this process, which the child
// inherits, and through files written where the program looks: the env file, the audit log and the
// lock. Network probes go to a closed port, so a run that gets that far ends with status 1.
const std::string kDash = "\xE2\x80\x94";

class CliTest : public vgsync::SyncHomeTest {
protected:
  common::ProcessResult cli(const Lines& args) {
    Lines argv = {(fs::path(VG_BINARY_DIR) / "src" / "syncctl" / "vellumgrid-sync").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return common::run_process(argv);
  }
  // getline drops the final newline, so text that ends with one yields no extra empty line; blank
  // lines in between do count.
  static Lines lines(const std::string& text) {
    Lines out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }
  // Replaces the whole file. Values go between double quotes unescaped, so pass none with quotes
  // or dollar signs.
  void env_file(const std::string& workspace, const std::string& interval, const std::string& apps = "") {
    write(paths().SYNC_ENV_FILE, "export VELLUMGRID_WORKSPACE_ID=\"" + workspace +
                                     "\"\nexport VELLUMGRID_SYNC_INTERVAL_SECONDS=\"" + interval +
                                     "\"\nexport VELLUMGRID_SYNC_APPS=\"" + apps + "\"\n");
  }
  void recent_successes(const Lines& apps, long long seconds_ago) {
    for (const auto& app : apps) {
      common::json r = common::json::object();
      r["timestamp"] = common::iso_utc(std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago));
      r["app"] = app;
      r["status"] = "success";
      r["csv_uploaded"] = "/x.csv";
      common::append_jsonl(paths().AUDIT_LOG_PATH, r);
    }
  }
};

TEST_F(CliTest, BannerExitZeroAndUnknownCommandExitOne) {
  auto r = cli({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines(r.out).size(), 13u);
  EXPECT_EQ(lines(r.out).front(), "Vellumgrid Data Sync v0.1");
  r = cli({"Run"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Unknown command: Run\n");
  // Reported although no workspace is set: arguments are checked first.
  r = cli({"run", "--app"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "ERROR: --app requires a value. Available: calendly, chatgpt, linear\n");
}

// What the background job does at every interval: the env file gives the workspace and
// the interval, and a recent upload of every app means nothing to do.
TEST_F(CliTest, IfNeededReadsTheEnvFileAndSkipsWhenNothingIsDue) {
  env_file("ws-1", "7200", "calendly,linear");
  // 600 seconds is under the 7200 of the file. chatgpt has no record, but it is not among the
  // configured apps, so it is not due.
  recent_successes({"calendly", "linear"}, 600);
  auto r = cli({"run", "--if-needed"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Sync not needed " + kDash + " oldest per-app success was 600s (10m) ago (interval: 7200s (2h)).\n");
  EXPECT_EQ(r.err, "");

  // A variable already set wins over the file.
  common::set_env("VELLUMGRID_SYNC_INTERVAL_SECONDS", "300");
  r = cli({"run", "--if-needed"});
  // 300 is now below the age of 600, so the run starts and then fails at the network probe.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines(r.out).at(0), "Sync is overdue for: calendly, linear " + kDash + " running now.");
}

TEST_F(CliTest, NoWorkspaceNoNetworkAndAHeldLock) {
  auto r = cli({"run"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "ERROR: VELLUMGRID_WORKSPACE_ID not set. Run 'vellumgrid-sync setup'.\n");

  // The probe goes to a closed loopback port (the test home's setting).
  common::set_env("VELLUMGRID_WORKSPACE_ID", "ws-1");
  r = cli({"run", "--app", "Linear"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Network is not available " + kDash + " sync skipped.\n");
  const auto audit = records(paths().AUDIT_LOG_PATH);
  // The first run stopped before it logged anything, so this record is the second run's; "Linear"
  // was stored in lower case.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["app"], "linear");
  EXPECT_EQ(audit[0]["error"], "Network unavailable");
  EXPECT_FALSE(fs::exists(paths().SYNC_LOCK_PATH));

  // A real process, so that the lock names a pid that is alive.
  vgsync::Child holder({"sleep", "60"});
  write(paths().SYNC_LOCK_PATH, std::to_string(holder.pid()) + "\n");
  r = cli({"run"});
  EXPECT_EQ(r.exit_code, 0);
  // The lock is looked at before the network: the probe would fail here too, yet no message about
  // it appears.
  EXPECT_EQ(r.out, "Another sync is already running (pid " + std::to_string(holder.pid()) + "). Skipping this run.\n");
  EXPECT_EQ(read(paths().SYNC_LOCK_PATH), std::to_string(holder.pid()) + "\n");
}

TEST_F(CliTest, UnhandledErrorsEndWithStatusOneAndAReportOnStandardError) {
  common::set_env("VELLUMGRID_WORKSPACE_ID", "ws-1");
  // A plain file here makes creating anything below logs fail, which raises an error the run does
  // not handle itself.
  write(home() / "logs", "a file where the logs directory should be");
  const auto r = cli({"run"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("vellumgrid-sync: unhandled error: ", 0), 0u) << r.err;
}

TEST_F(CliTest, AnUnreadableEnvFileWarnsAndTheCommandGoesOn) {
  // A directory in the file's place cannot be read even by root, whom permission bits would not
  // stop.
  fs::create_directories(paths().SYNC_ENV_FILE);
  const auto r = cli({"run", "--if-needed"});
  EXPECT_EQ(r.exit_code, 1);
  const auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rfind("WARNING: Could not load sync env file: ", 0), 0u);
  EXPECT_EQ(out[1], "ERROR: VELLUMGRID_WORKSPACE_ID not set. Run 'vellumgrid-sync setup'.");
}

}  // namespace
}  // namespace vellumgrid::syncctl
