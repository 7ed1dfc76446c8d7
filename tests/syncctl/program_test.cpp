// Start-up, the command table, `run` and `run --if-needed`, in process with fakes.
#include "cycle_fixture.hpp"
#include "syncctl/program.hpp"

namespace vellumgrid::syncctl {
namespace {

class ProgramTest : public CycleTest {
protected:
  void SetUp() override {
    CycleTest::SetUp();
    common::config().WORKSPACE_ID = "ws-1";
    common::config().SYNC_INTERVAL_SECONDS = 86400;
    world_.network = false;  // a cycle that runs ends at the probe, with a record per app
  }
  int run(const Lines& args) {
    Lines argv = {"vellumgrid-sync"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::CapturePrinter out;
    const int status = dispatch(argv);
    printed_ = out.lines();
    return status;
  }
  void audit_success(const std::string& app, std::chrono::seconds ago) {
    json r = json::object();
    r["timestamp"] = common::iso_utc(kStart - ago);
    r["app"] = app;
    r["status"] = "success";
    r["csv_uploaded"] = "/x.csv";
    common::append_jsonl(paths().AUDIT_LOG_PATH, r);
  }
  // Apps of the network-down records the cycle wrote after `from`.
  Lines cycled_apps(std::size_t from = 0) {
    Lines apps;
    const auto audit = records(paths().AUDIT_LOG_PATH);
    for (std::size_t i = from; i < audit.size(); ++i) apps.push_back(audit[i]["app"]);
    return apps;
  }
};

const std::string kNotNeeded = "Sync not needed \xE2\x80\x94 oldest per-app success was ";

TEST_F(ProgramTest, BannerAndUsageWithoutACommand) {
  EXPECT_EQ(run({}), 0);
  ASSERT_EQ(printed_.size(), 13u);
  EXPECT_EQ(printed_[0], "Vellumgrid Data Sync v0.1");
  EXPECT_EQ(printed_[1], "Usage:");
  EXPECT_EQ(printed_[9], "  vellumgrid-sync run --app calendly  Sync a single app (calendly, chatgpt, linear)");
  // Descriptions start in column 37, one column later on the --app line.
  for (std::size_t i = 2; i < 13; ++i) {
    const std::size_t column = i == 9 ? 38 : 37;
    EXPECT_EQ(printed_[i].substr(0, 2), "  ");
    EXPECT_EQ(printed_[i][column - 1], ' ') << printed_[i];
    EXPECT_NE(printed_[i][column], ' ') << printed_[i];
  }
  EXPECT_EQ(printed_[12], "  vellumgrid-sync status             Show config and last sync info");
}

TEST_F(ProgramTest, UnknownCommandsAndMissingAppValue) {
  EXPECT_EQ(run({"Run"}), 1);
  EXPECT_EQ(printed_, (Lines{"Unknown command: Run"}));
  EXPECT_EQ(run({"run", "--if-needed", "--app"}), 1);
  EXPECT_EQ(printed_, (Lines{"ERROR: --app requires a value. Available: calendly, chatgpt, linear"}));
  EXPECT_EQ(world_.events, Lines{});
}

TEST_F(ProgramTest, CommandsOfTheNextPartAnswerWithANotice) {
  for (const char* command : {"setup", "target", "apps", "interval", "daemon", "status"}) {
    EXPECT_EQ(run({command}), 1) << command;
    EXPECT_EQ(printed_, (Lines{std::string("ERROR: 'vellumgrid-sync ") + command + "' is not available in this build yet."}));
  }
}

TEST_F(ProgramTest, RunNeedsAWorkspaceAndCreatesNothingWithout) {
  for (const Lines& args : {Lines{"run"}, Lines{"run", "--if-needed"}}) {
    common::config().WORKSPACE_ID = "";
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(printed_, (Lines{"ERROR: VELLUMGRID_WORKSPACE_ID not set. Run 'vellumgrid-sync setup'."}));
    EXPECT_TRUE(fs::is_empty(home()));
  }
  // Blanks are a workspace id as far as this check goes: the value is not trimmed.
  common::config().WORKSPACE_ID = "  ";
  EXPECT_EQ(run({"run"}), 1);  // the cycle ran and found no network
  EXPECT_TRUE(fs::is_directory(paths().SYNC_CONFIG_DIR));
  EXPECT_TRUE(fs::is_directory(paths().LINEAR_DOWNLOAD_DIR));
  EXPECT_EQ(cycled_apps(), (Lines{"calendly", "chatgpt", "linear"}));
}

TEST_F(ProgramTest, RunExitStatusFollowsTheCycle) {
  world_.network = true;
  EXPECT_EQ(run({"run", "--app", "linear"}), 0);
  EXPECT_EQ(printed_.back(), "Sync cycle finished \xE2\x80\x94 1/1 succeeded");
  world_.uploads["Linear"] = {{"status", "failed"}, {"error", "x"}};
  EXPECT_EQ(run({"run", "--app", "linear"}), 1);
  EXPECT_EQ(run({"run", "--app", "zoom"}), 1);
  EXPECT_EQ(printed_, (Lines{"ERROR: Unknown app 'zoom'. Available: calendly, chatgpt, linear"}));
  // "--app=linear" is no option: every configured app is synced.
  const std::string started = common::iso_utc(clock_.now());
  EXPECT_EQ(run({"run", "--app=linear"}), 1);
  EXPECT_EQ(printed_.at(2), "Data sync started at " + started + " (all apps)");
  // Another process holds the lock: a skipped cycle is a success.
  vgsync::Child holder({"sleep", "60"});
  write(paths().SYNC_LOCK_PATH, std::to_string(holder.pid()));
  EXPECT_EQ(run({"run"}), 0);
  fs::remove(paths().AUDIT_LOG_PATH);  // due
  EXPECT_EQ(run({"run", "--if-needed"}), 0);
  EXPECT_EQ(printed_.back(), "Another sync is already running (pid " + std::to_string(holder.pid()) + "). Skipping this run.");
}

TEST_F(ProgramTest, IfNeededSyncsWhenAnyAppIsOverdue) {
  EXPECT_EQ(run({"run", "--if-needed"}), 1);  // no history at all
  EXPECT_EQ(printed_.at(0), "Sync is overdue for: calendly, chatgpt, linear \xE2\x80\x94 running now.");
  EXPECT_EQ(cycled_apps(), (Lines{"calendly", "chatgpt", "linear"}));

  fs::remove(paths().AUDIT_LOG_PATH);
  common::set_env("VELLUMGRID_SYNC_APPS", "calendly,linear");
  audit_success("calendly", 60s);  // linear never synced
  EXPECT_EQ(run({"run", "--if-needed"}), 1);
  EXPECT_EQ(printed_.at(0), "Sync is overdue for: linear \xE2\x80\x94 running now.");
  // The cycle covers every configured app, not only the overdue one.
  EXPECT_EQ(cycled_apps(1), (Lines{"calendly", "linear"}));
}

TEST_F(ProgramTest, IfNeededSaysWhyNothingIsDone) {
  for (const char* app : {"calendly", "chatgpt", "linear"}) audit_success(app, 3600s);
  audit_success("linear", 30s);
  EXPECT_EQ(run({"run", "--if-needed"}), 0);
  EXPECT_EQ(printed_, (Lines{kNotNeeded + "3600s (1h) ago (interval: 86400s (24h))."}));
  EXPECT_EQ(world_.events, Lines{});

  // Exactly the interval old is not due yet.
  common::config().SYNC_INTERVAL_SECONDS = 3600;
  EXPECT_EQ(run({"run", "--if-needed"}), 0);
  EXPECT_EQ(printed_, (Lines{kNotNeeded + "3600s (1h) ago (interval: 3600s (1h))."}));
  clock_.advance(59.9);
  EXPECT_EQ(run({"run", "--if-needed"}), 1);
  EXPECT_EQ(printed_.at(0), "Sync is overdue for: calendly, chatgpt \xE2\x80\x94 running now.");
}

TEST_F(ProgramTest, IfNeededWithOneApp) {
  audit_success("calendly", 48h);
  audit_success("chatgpt", 48h);
  audit_success("linear", 60s);
  const std::size_t before = records(paths().AUDIT_LOG_PATH).size();

  // A recent app is judged alone, whatever the others' state.
  for (const Lines& args : {Lines{"run", "--if-needed", "--app", "linear"}, Lines{"run", "--app", "linear", "--if-needed"}}) {
    EXPECT_EQ(run(args), 0);
    EXPECT_EQ(printed_, (Lines{kNotNeeded + "60s (1m) ago (interval: 86400s (24h))."}));
  }
  // Named in any case: judged in lower case, handed to the cycle as typed.
  EXPECT_EQ(run({"run", "--app", "ChatGPT", "--if-needed"}), 1);
  EXPECT_EQ(printed_.at(0), "Sync is overdue for: chatgpt \xE2\x80\x94 running now.");
  EXPECT_EQ(cycled_apps(before), (Lines{"chatgpt"}));
  // An app outside the registry has no history, so it is due; the cycle refuses it.
  EXPECT_EQ(run({"run", "--if-needed", "--app", "Zoom"}), 1);
  EXPECT_EQ(printed_, (Lines{"Sync is overdue for: zoom \xE2\x80\x94 running now.",
                             "ERROR: Unknown app 'Zoom'. Available: calendly, chatgpt, linear"}));
}

TEST_F(ProgramTest, StartUpLoadsTheEnvFileBeforeTheConfiguration) {
  write(paths().SYNC_ENV_FILE,
        "export VELLUMGRID_WORKSPACE_ID=\"ws-from-file\"\n"
        "export VELLUMGRID_SYNC_APP_URL=\"http://127.0.0.1:1\"\n"
        "export VELLUMGRID_SYNC_INTERVAL_SECONDS=\"7200\"\n"
        "export VELLUMGRID_SYNC_APPS=\"linear\"\n");
  common::unset_env("VELLUMGRID_WORKSPACE_ID");
  common::set_env("VELLUMGRID_SYNC_INTERVAL_SECONDS", "3600");  // already set: wins
  start_up();
  EXPECT_EQ(common::config().WORKSPACE_ID, "ws-from-file");
  EXPECT_EQ(common::config().SYNC_INTERVAL_SECONDS, 3600);
  EXPECT_EQ(common::get_env("VELLUMGRID_SYNC_APP_URL"), "http://127.0.0.1:9");
  EXPECT_EQ(common::get_env("VELLUMGRID_SYNC_APPS"), "linear");
}

}  // namespace
}  // namespace vellumgrid::syncctl
