// The macOS background job end to end: the built program, copied to a directory whose
// name holds blanks, quotes, $, &, < and command substitutions, writes its LaunchAgent
// (launchctl is a fake); Python's plistlib reads the file and a real login zsh runs the
// job's command line the way launchd would.
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "common/process.hpp"
#include "common/timeutil.hpp"
#include "fake_programs.hpp"
#include "sync_home.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;
using common::json;

const std::string kHostile = "it's \"q\" $HOME & <lt> >gt `touch bq` $(touch dollar) ;x";

json read_plist(const fs::path& path) {
  const auto r = common::run_process(
      {"/usr/bin/python3", "-c",
       "import json, plistlib, sys\nwith open(sys.argv[1], 'rb') as f:\n    print(json.dumps(plistlib.load(f)))",
       path.string()});
  if (r.exit_code != 0) throw std::runtime_error("plistlib could not read " + path.string() + ": " + r.err);
  return json::parse(r.out);
}

// Every file and directory below `dir`, by name.
std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class BackgroundJobTest : public vgsync::SyncHomeTest {};

TEST_F(BackgroundJobTest, LoginZshSourcesTheEnvFileAndAppendsTheRunToTheSyncLog) {
  const fs::path account = home() / ("account " + kHostile);
  const fs::path bin = home() / ("bin " + kHostile);
  fs::create_directories(account);
  fs::create_directories(bin);
  const fs::path program = bin / "vellumgrid-sync";
  fs::copy_file(fs::path(VG_BINARY_DIR) / "src" / "syncctl" / "vellumgrid-sync", program);
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);

  // The account's home holds everything, as on a workstation.
  common::set_env("HOME", account.string());
  common::set_env("VELLUMGRID_HOME_DIR", (account / ".vellumgrid").string());
  reload();
  vgsync::FakePrograms fakes;
  fakes.install("launchctl");
  common::set_env("VELLUMGRID_PLATFORM_NAME", "Darwin");

  auto r = common::run_process({program.string(), "target"}, {.input = std::string("ws-job\n\n")});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = common::run_process({program.string(), "interval", "3600"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path plist = account / "Library" / "LaunchAgents" / "com.vellumgrid.data-sync.plist";
  EXPECT_NE(r.out.find("  LaunchAgent: " + plist.string() + "\n"), std::string::npos) << r.out;
  ASSERT_EQ(fakes.calls().size(), 2u);

  const json job = read_plist(plist);
  ASSERT_EQ(job["ProgramArguments"].size(), 3u);
  EXPECT_EQ(job["ProgramArguments"][0], "/bin/zsh");
  EXPECT_EQ(job["ProgramArguments"][1], "-lc");
  EXPECT_EQ(job["StartInterval"], 3600);
  EXPECT_EQ(job["StandardOutPath"], (account / ".vellumgrid" / "logs" / "data-sync.out.log").string());

  // A line only a shell acts on (the program's own loader skips it) shows the sourcing.
  const fs::path marker = home() / "sourced-by-the-shell";
  {
    std::ofstream env(paths().SYNC_ENV_FILE, std::ios::app);
    env << "touch '" << marker.string() << "'\n";
  }
  write(paths().SYNC_LOG_PATH, "earlier line\n");
  for (const char* app : {"calendly", "chatgpt", "linear"}) {
    json rec = json::object();
    rec["timestamp"] = common::iso_utc(std::chrono::system_clock::now() - std::chrono::seconds(600));
    rec["app"] = app;
    rec["status"] = "success";
    rec["csv_uploaded"] = "/x.csv";
    common::append_jsonl(paths().AUDIT_LOG_PATH, rec);
  }

  const fs::path cwd = home() / "cwd";
  fs::create_directories(cwd);
  auto run_job = [&] {
    // launchd gives the job little more than HOME and PATH. The probe stays on loopback
    // should the run ever decide to sync.
    std::vector<std::string> argv = {"env", "-i", "-C", cwd.string(), "HOME=" + account.string(),
                                     "PATH=/usr/bin:/bin", "VELLUMGRID_NETWORK_PROBE_HOST=127.0.0.1",
                                     "VELLUMGRID_NETWORK_PROBE_PORT=9"};
    for (const auto& arg : job["ProgramArguments"]) argv.push_back(arg.get<std::string>());
    return common::run_process(argv);
  };
  r = run_job();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string log = read(paths().SYNC_LOG_PATH);
  const std::string expected_start = "earlier line\nSync not needed \xE2\x80\x94 oldest per-app success was 6";
  EXPECT_EQ(log.rfind(expected_start, 0), 0u) << log;
  EXPECT_NE(log.find("ago (interval: 3600s (1h)).\n"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(marker));

  // Without the env file the program still starts (and finds no workspace).
  fs::remove(paths().SYNC_ENV_FILE);
  write(paths().SYNC_LOG_PATH, "");
  r = run_job();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read(paths().SYNC_LOG_PATH), "ERROR: VELLUMGRID_WORKSPACE_ID not set. Run 'vellumgrid-sync setup'.\n");

  // Nothing of the paths ran.
  EXPECT_TRUE(fs::is_empty(cwd));
  for (const auto& name : names_below(home())) {
    EXPECT_NE(name, "bq");
    EXPECT_NE(name, "dollar");
  }
}

TEST_F(BackgroundJobTest, IntervalOnAFreshHomeInstallsAJobThatRuns) {
  // Nothing of the program's home exists yet: `interval` is the first command.
  const fs::path account = home() / "account";
  fs::create_directories(account);
  common::set_env("HOME", account.string());
  common::set_env("VELLUMGRID_HOME_DIR", (account / ".vellumgrid").string());
  reload();
  vgsync::FakePrograms fakes;
  fakes.install("launchctl");
  common::set_env("VELLUMGRID_PLATFORM_NAME", "Darwin");

  auto r = common::run_process({(fs::path(VG_BINARY_DIR) / "src" / "syncctl" / "vellumgrid-sync").string(),
                                "interval", "3600"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json job = read_plist(account / "Library" / "LaunchAgents" / "com.vellumgrid.data-sync.plist");
  ASSERT_EQ(job["ProgramArguments"].size(), 3u);

  // The job's own command line in a real login zsh: the program starts and its output
  // reaches the sync log (no workspace is configured yet).
  std::vector<std::string> argv = {"env", "-i", "HOME=" + account.string(), "PATH=/usr/bin:/bin",
                                   "VELLUMGRID_NETWORK_PROBE_HOST=127.0.0.1", "VELLUMGRID_NETWORK_PROBE_PORT=9"};
  for (const auto& arg : job["ProgramArguments"]) argv.push_back(arg.get<std::string>());
  r = common::run_process(argv);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read(paths().SYNC_LOG_PATH), "ERROR: VELLUMGRID_WORKSPACE_ID not set. Run 'vellumgrid-sync setup'.\n");
}

}  // namespace
}  // namespace vellumgrid::syncctl
