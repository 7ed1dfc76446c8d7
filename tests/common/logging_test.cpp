/*
 * Checks the JSONL appender and the named loggers, partly across process borders. Forked writers
 * share one file to show that records stay whole, and the environment test starts this binary
 * again with a filter that picks its partner test. In-process logger tests read messages back
 * through a scoped LogCapture or gtest's stderr capture.
 */
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "common/logging.hpp"
#include "common/process.hpp"
#include "test_tmpdir.hpp"

using namespace vellumgrid::common;

namespace {

TEST(AppendJsonl, WritesPythonFormattedLinesAndCreatesFolders) {
  vgtest::TempDir dir;
  // Neither folder exists yet, so the first append has to create both levels.
  const auto p = dir / "logs" / "deep" / "audit.jsonl";
  json r1 = {{"ts", "2026-01-02T03:04:05+00:00"}, {"name", "Zoë"}, {"n", 1.0}};
  append_jsonl(p, r1);
  // The second call must add to the file, not replace it, and must keep b ahead of a.
  append_jsonl(p, json{{"b", nullptr}, {"a", json::array({1, 2})}});
  EXPECT_EQ(read_file(p),
            "{\"ts\": \"2026-01-02T03:04:05+00:00\", \"name\": \"Zo\\u00eb\", \"n\": 1.0}\n"
            "{\"b\": null, \"a\": [1, 2]}\n");
}

TEST(AppendJsonl, ConcurrentProcessesNeverMixLines) {
  vgtest::TempDir dir;
  const auto p = dir / "shared.jsonl";
  constexpr int kProcs = 6, kRecords = 150;
  const std::string filler(6000, 'x');  // larger than a pipe buffer: no help from the kernel there
  std::vector<pid_t> kids;
  for (int w = 0; w < kProcs; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        for (int i = 0; i < kRecords; ++i) append_jsonl(p, json{{"w", w}, {"i", i}, {"pad", filler}});
      } catch (...) {
        // The exception must not leave this branch: it would unwind into the child's copy of the
        // test runner. The exit status carries the failure to the parent instead.
        rc = 1;
      }
      ::_exit(rc);
    }
    kids.push_back(pid);
  }
  // All writers must have ended before the file is read, or the count below could fall short.
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::istringstream in(*read_file(p));
  std::string line;
  // Holds the record number due next from each writer. Lines of different writers may alternate in
  // any order, but a gap or repeat within one writer fails.
  std::vector<int> next(kProcs, 0);
  int count = 0;
  while (std::getline(in, line)) {
    auto v = try_parse_json(line);
    ASSERT_TRUE(v) << "broken line " << count;
    const int w = (*v)["w"], i = (*v)["i"];
    EXPECT_EQ(i, next[w]++);  // each writer's records in its own order
    EXPECT_EQ((*v)["pad"], filler);
    ++count;
  }
  // Catches records lost at the end of a writer's run, which leave no gap for the check above to
  // see. The total is 6 * 150 = 900.
  EXPECT_EQ(count, kProcs * kRecords);
}

TEST(Logging, NamedLoggersAndCapture) {
  auto log = get_logger("vellumgrid.tests.one");
  EXPECT_EQ(log, get_logger("vellumgrid.tests.one"));
  EXPECT_EQ(log->name(), "vellumgrid.tests.one");
  // Logged before the capture exists, so it must not be among the four records counted below.
  log->debug("before capture");
  {
    // Collects from both loggers in call order, debug messages included, until the end of this
    // scope.
    LogCapture cap;
    log->debug("step {}", 1);
    log->info("info line");
    get_logger("vellumgrid.tests.two")->warn("retrying");
    log->error("failed: {}", "boom");
    const auto recs = cap.records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].logger, "vellumgrid.tests.one");
    EXPECT_EQ(recs[0].level, "debug");
    EXPECT_EQ(recs[0].message, "step 1");
    EXPECT_EQ(recs[2].logger, "vellumgrid.tests.two");
    // The level is recorded as "warning" although the call is warn(), and part of the message is
    // enough to match.
    EXPECT_TRUE(cap.contains("warning", "retry"));
    EXPECT_TRUE(cap.contains("error", "boom"));
    // Level and text must match in the same record: "boom" was logged, but as an error.
    EXPECT_FALSE(cap.contains("info", "boom"));
  }
  // A new capture starts empty, so one record here shows that the earlier four are not carried
  // over.
  LogCapture later;
  log->info("after");
  ASSERT_EQ(later.records().size(), 1u);
  EXPECT_EQ(later.records()[0].message, "after");
}

TEST(Logging, DefaultLevelKeepsDebugOffStderr) {
  auto log = get_logger("vellumgrid.tests.stderr");
  // The result depends on the level this process started with: under VELLUMGRID_LOG_LEVEL=DEBUG
  // the quiet lines would appear as well.
  testing::internal::CaptureStderr();
  log->debug("quiet detail");
  log->info("quiet info");
  log->warn("loud warning");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("quiet"), std::string::npos);
  EXPECT_NE(err.find("loud warning"), std::string::npos);
  EXPECT_NE(err.find("vellumgrid.tests.stderr"), std::string::npos);
}

// The level comes from VELLUMGRID_LOG_LEVEL when the first logger is made, so it is
// checked in a fresh process: this test binary, running only the helper below.
TEST(Logging, LevelFromEnvironment) {
  // Kept so that the variable can be put back, or removed if it was unset, before the checks run.
  const auto old = get_env("VELLUMGRID_LOG_LEVEL");
  set_env("VELLUMGRID_LOG_LEVEL", "DEBUG");
  set_env("VG_LOG_LEVEL_CHILD", "1");
  const auto r = run_process({self_executable().string(), "--gtest_filter=Logging.LevelFromEnvironmentChild"});
  unset_env("VG_LOG_LEVEL_CHILD");
  if (old)
    set_env("VELLUMGRID_LOG_LEVEL", *old);
  else
    unset_env("VELLUMGRID_LOG_LEVEL");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // This check proves that the helper really ran, as a skipped test also exits with 0. The
  // expected shape is level, logger name and message, joined by colons.
  EXPECT_NE(r.err.find("debug:vellumgrid.tests.env:detail shown"), std::string::npos) << r.err;
}

TEST(Logging, LevelFromEnvironmentChild) {
  if (!get_env("VG_LOG_LEVEL_CHILD")) GTEST_SKIP() << "runs inside Logging.LevelFromEnvironment";
  get_logger("vellumgrid.tests.env")->debug("detail shown");
}

}  // namespace
