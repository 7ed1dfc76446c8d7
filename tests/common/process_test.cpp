#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "common/interrupt.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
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
  EXPECT_EQ(r.exit_code, -SIGTERM);  // ended in order first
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

// The process group of a process that still runs (a zombie holds nothing); 0 when none.
long running_group(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  char state = 0;
  long ppid = 0, group = 0;
  rest >> state >> ppid >> group;
  return state == 'Z' || state == 'X' ? 0 : group;
}

// Processes of group `pgid` that still run, waiting up to a few seconds for killed ones
// to finish dying.
std::vector<long> running_in_group(long pgid) {
  std::vector<long> found;
  for (int tries = 0; tries < 250; ++tries) {
    found.clear();
    DIR* dir = ::opendir("/proc");
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid > 0 && *end == '\0' && running_group(pid) == pgid) found.push_back(pid);
    }
    if (dir) ::closedir(dir);
    if (found.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

// A program that started a child of its own, which ignores SIGTERM and holds the
// output, is ended with everything in its process group: at its limit, at the end of a
// stop's grace, at once after a second stop.
TEST(RunProcess, AnEndedProgramTakesItsWholeProcessGroupWithIt) {
  struct Case {
    const char* name;
    RunOptions options;
    int stops;
    bool timed_out, stopped;
  };
  const Case cases[] = {
      {"time limit", {.timeout_seconds = 3}, 0, true, false},
      {"stop", {.timeout_seconds = 60, .stop_bounded = true}, 1, false, true},
      {"second stop", {.stop_bounded = true}, 2, false, true},
  };
  vgtest::TempDir dir;
  const auto ready = dir / "ready";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ready);
    std::thread stopper([&] {
      // The stops come once the child has started.
      for (int i = 0; i < 3000 && c.stops > 0 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (int i = 0; i < c.stops; ++i) request_stop(SIGTERM);
    });
    const auto r = run_process({"sh", "-c",
                                "echo $$ $(cut -d' ' -f5 /proc/$$/stat); (trap '' TERM; exec sleep 30) & echo $!; "
                                "touch \"$0\"; wait; echo done",
                                ready.string()},
                               c.options);
    stopper.join();
    clear_stop_for_tests();
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.stopped, c.stopped);
    EXPECT_LT(r.exit_code, 0);
    long leader = 0, group = 0, child = 0;
    std::istringstream(r.out) >> leader >> group >> child;
    ASSERT_GT(child, 0) << r.out;
    EXPECT_EQ(group, leader) << "the program leads a process group of its own";
    EXPECT_EQ(running_in_group(leader), std::vector<long>{});
    if (running_group(child) != 0) {
      ADD_FAILURE() << "the program's child was left running";
      ::kill(static_cast<pid_t>(child), SIGKILL);
    }
  }
}

// The program has exited, but a child it left in the background still holds its output:
// the call returns with what the program wrote, without waiting for that child.
TEST(RunProcess, OutputHeldByALeftChildDoesNotKeepTheCallWaiting) {
  for (const double limit : {0.0, 20.0}) {
    SCOPED_TRACE(limit);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = run_process({"sh", "-c", "sleep 30 & echo $! >&2; echo out"}, {.timeout_seconds = limit});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long child = std::atol(r.err.c_str());
    if (child > 0) ::kill(static_cast<pid_t>(child), SIGKILL);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_GT(child, 0) << r.err;
    EXPECT_LT(seconds, 10.0) << "waited for the left child";
  }
}

// A started program holds its standard descriptors and nothing else of ours, whatever
// was opened without close-on-exec (here a pipe and a socket, as a library might).
TEST(RunProcess, AStartedProgramGetsOnlyItsStandardDescriptors) {
  vgtest::TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  const auto list = dir / "fds";
  // bash forks ls with the redirection its own: the list is the shell's descriptors.
  const std::vector<std::string> argv = {"bash", "-c", "ls /proc/$$/fd > '" + list.string() + "'; true"};
  struct Case {
    const char* name;
    RunOptions options;
  };
  const Case cases[] = {{"captured", {}},
                        {"with input", {.input = std::string("x")}},
                        {"inherited", {.capture = false}},
                        {"discarded", {.discard_output = true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(list);
    EXPECT_EQ(run_process(argv, c.options).exit_code, 0);
    EXPECT_EQ(py_split(read_file(list).value_or("")), (std::vector<std::string>{"0", "1", "2"}));
  }
  for (int fd : {p[0], p[1], sock}) ::close(fd);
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
