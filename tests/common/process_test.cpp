#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "common/process.hpp"
#include "test_tmpdir.hpp"

using namespace vellumgrid::common;
namespace fs = std::filesystem;

namespace {

TEST(RunProcess, ArgumentsReachTheProgramVerbatim) {
  const std::vector<std::string> hostile = {"two words", "it's", "\"quoted\"", "$HOME", "`id`", "$(id)",
                                            "a;b && c | d", "*", "", "new\nline", "back\\slash", "-n"};
  std::vector<std::string> argv = {"printf", "<%s>\\n"};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  const auto r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  for (const auto& a : hostile) expected += "<" + a + ">\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, StandardInputAndOutputs) {
  const std::string text = "line one\n$x `y` 'z'\n";
  EXPECT_EQ(run_process({"cat"}, {.input = text}).out, text);
  // Large both ways: neither side may block the other.
  std::string big(3 * 1024 * 1024, 'q');
  for (std::size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  const auto r = run_process({"cat"}, {.input = big});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_TRUE(r.out == big);
  // A program that reads nothing of a large input: no SIGPIPE for us.
  EXPECT_EQ(run_process({"true"}, {.input = big}).exit_code, 0);
  const auto e = run_process({"sh", "-c", "echo out; echo oops >&2; exit 3"});
  EXPECT_EQ(e.exit_code, 3);
  EXPECT_EQ(e.out, "out\n");
  EXPECT_EQ(e.err, "oops\n");
}

TEST(RunProcess, ExitStatusSignalsAndCheck) {
  EXPECT_EQ(run_process({"true"}).exit_code, 0);
  EXPECT_EQ(run_process({"false"}).exit_code, 1);
  EXPECT_EQ(run_process({"sh", "-c", "kill -TERM $$"}).exit_code, -SIGTERM);
  try {
    run_process({"sh", "-c", "echo partial; exit 4"}, {.check = true});
    FAIL() << "no ProcessError";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.result.exit_code, 4);
    EXPECT_EQ(e.result.out, "partial\n");
    EXPECT_NE(std::string(e.what()).find("exit status 4"), std::string::npos);
  }
  EXPECT_NO_THROW(run_process({"true"}, {.check = true}));
}

TEST(RunProcess, MissingProgram) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"vg-no-such-program-here", "x"}, {"/nonexistent/dir/prog"}, {}}) {
    const auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_THROW(run_process(argv, {.check = true}), ProcessError);
  }
}

TEST(RunProcess, TimeoutKillsTheProgram) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = run_process({"sh", "-c", "echo started; exec sleep 30"}, {.timeout_seconds = 0.3});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  // Not captured: the limit still holds.
  const auto n = run_process({"sleep", "30"}, {.capture = false, .timeout_seconds = 0.2});
  EXPECT_TRUE(n.timed_out);
  EXPECT_THROW(run_process({"sleep", "30"}, {.check = true, .timeout_seconds = 0.2}), ProcessError);
  // A program that ends in time is not marked.
  const auto ok = run_process({"sh", "-c", "exit 0"}, {.timeout_seconds = 20});
  EXPECT_FALSE(ok.timed_out);
  EXPECT_EQ(ok.exit_code, 0);
}

TEST(RunProcess, PendingOutputIsFlushedBeforeTheChild) {
  vgtest::TempDir dir;
  const auto out_path = dir / "stdout.txt";
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  std::printf("before\n");  // stdout is a file now: buffered
  run_process({"echo", "child"}, {.capture = false});
  std::printf("after\n");
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_EQ(read_file(out_path), "before\nchild\nafter\n");
}

TEST(FindProgram, LooksUpPathLikeWhich) {
  vgtest::TempDir dir;
  const auto old_path = get_env("PATH");
  const auto tool = dir / "vg-tool";
  atomic_write_file(tool, "#!/bin/sh\necho \"fake $1\"\n", 0644);
  set_env("PATH", dir.path().string() + ":" + old_path.value_or("/usr/bin:/bin"));
  EXPECT_EQ(find_program("vg-tool"), std::nullopt);  // not executable
  ::chmod(tool.c_str(), 0755);
  EXPECT_EQ(find_program("vg-tool"), tool.string());
  EXPECT_EQ(run_process({"vg-tool", "arg"}).out, "fake arg\n");  // a fake program on PATH
  EXPECT_EQ(find_program(tool.string()), tool.string());
  fs::create_directory(dir / "vg-dir");
  EXPECT_EQ(find_program("vg-dir"), std::nullopt);  // folders are not programs
  set_env("PATH", old_path.value_or(""));
  EXPECT_TRUE(find_program("sh").has_value());
  EXPECT_EQ(find_program("vg-no-such-program-here"), std::nullopt);
}

TEST(PidExists, LiveDeadAndImpossibleIds) {
  EXPECT_TRUE(pid_exists(::getpid()));
  EXPECT_TRUE(pid_exists(1));
  EXPECT_FALSE(pid_exists(0));
  EXPECT_FALSE(pid_exists(-1));
  EXPECT_FALSE(pid_exists(1L << 40));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(pid_exists(child));
}

}  // namespace
