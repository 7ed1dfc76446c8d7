// The set-up app picker driven in a real pseudo-terminal: keys in, the drawn list and the
// answer out, the terminal's settings back as they were however it ends. The typed
// fallback over a pipe and on a terminal that cannot move its cursor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/process.hpp"
#include "sync_home.hpp"

extern char** environ;

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = (fs::path(VG_BINARY_DIR) / "tests" / "syncctl" / "syncctl_picker_probe").string();
const std::string kDown = "\x1b[B";
const std::string kUp = "\x1b[A";
const std::string kCtrlC = "\x03";

// A program on the slave side of a new pseudo-terminal (100 columns). The test holds the
// slave open too, so its settings can be read after the program has ended.
class PtyProcess {
public:
  // `ignored`: a signal the program finds ignored when it starts (as under nohup).
  explicit PtyProcess(const std::string& term = "xterm-256color", std::vector<std::string> args = {kProbe},
                      int ignored = 0) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TERM=", 5) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("TERM=" + term);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 100;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      // Whatever the test runner was started with, the program starts from the defaults.
      for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) ::signal(sig, sig == ignored ? SIG_IGN : SIG_DFL);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PtyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(slave_);
    ::close(master_);
  }
  void send(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Reads until `text` appears at or after `from` in the output; false after `seconds`.
  bool wait_for(const std::string& text, std::size_t from = 0, double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (out_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      pump(20);
    }
    return true;
  }
  // Exit status (negative: the ending signal), or nullopt after `seconds`.
  std::optional<int> wait_exit(double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      pump(10);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        pump(50);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
    }
    return std::nullopt;
  }
  // Never to -1 (every process) once the program was reaped.
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  termios slave_settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  const std::string& output() const { return out_; }

private:
  void pump(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      out_.append(buf, static_cast<std::size_t>(n));
      timeout_ms = 0;
    }
  }
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  std::string out_;
};

bool cooked(const termios& t) { return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG); }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PickerTest : public vgsync::SyncHomeTest {};

TEST_F(PickerTest, KeysChooseTheApps) {
  struct Case {
    std::string keys, result;
  };
  const Case cases[] = {
      {"\r", "calendly,chatgpt,linear"},
      {kDown + " \r", "calendly,linear"},
      {kUp + " \r", "calendly,chatgpt"},  // up from the first item wraps to the last
      {"jjk \r", "calendly,linear"},
      {"i \r", "calendly"},
      {" " + kDown + kDown + " a\r", "calendly,chatgpt,linear"},
      {"\x1bOB\x1bOB \n", "calendly,chatgpt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    PtyProcess pty;
    ASSERT_TRUE(pty.wait_for("Linear (linear)")) << pty.output();
    pty.send(c.keys);
    EXPECT_EQ(pty.wait_exit(), 0) << pty.output();
    EXPECT_NE(pty.output().find("RESULT: " + c.result + "\r\n"), std::string::npos) << pty.output();
    EXPECT_NE(pty.output().find("TERMINAL: restored"), std::string::npos) << pty.output();
  }
}

TEST_F(PickerTest, TheListAsDrawnAndConfirmedUnchanged) {
  PtyProcess pty;
  ASSERT_TRUE(pty.wait_for("Linear (linear)")) << pty.output();
  EXPECT_FALSE(cooked(pty.slave_settings())) << "raw while the list is shown";
  pty.send("\r");
  EXPECT_EQ(pty.wait_exit(), 0);
  const std::string& out = pty.output();
  const std::string green_bold = "\x1b[1;38;2;0;255;0m";
  const std::string green = "\x1b[38;2;0;255;0m";
  // The common lines come first, then the list with its prompt mark.
  const auto available = out.find("Available apps:\r\n  - calendly (Calendly)\r\n  - chatgpt (ChatGPT)\r\n"
                                   "  - linear (Linear)\r\n\r\nSelect apps with arrow keys + space, then press Enter.\r\n"
                                   "(You can still type values if interactive checkbox is unavailable.)\r\n");
  ASSERT_NE(available, std::string::npos) << out;
  EXPECT_GT(out.find("vellumgrid-sync Choose apps to set up"), available);
  // The first item under the pointer (green), ticked (green and bold box); the others
  // ticked and selected (green and bold).
  EXPECT_NE(out.find(green_bold + "\xC2\xBB\x1b[0m " + green_bold + "\xE2\x97\x8F\x1b[0m " + green +
                     "Calendly (calendly)\x1b[0m"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  " + green_bold + "\xE2\x97\x8F\x1b[0m " + green_bold + "ChatGPT (chatgpt)\x1b[0m"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Selected apps: Calendly, ChatGPT, Linear\r\nRESULT: calendly,chatgpt,linear\r\n"),
            std::string::npos)
      << out;
  // The cursor is shown again after it was hidden.
  EXPECT_GT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?25l"));
  EXPECT_NE(out.find("TERMINAL: restored"), std::string::npos);
  EXPECT_TRUE(cooked(pty.slave_settings()));
}

TEST_F(PickerTest, NothingTickedAsksAgainWithEveryItemTicked) {
  PtyProcess pty;
  ASSERT_TRUE(pty.wait_for("Linear (linear)")) << pty.output();
  pty.send("a\r");
  ASSERT_TRUE(pty.wait_for("Please select at least one app.\r\n")) << pty.output();
  const std::size_t again = pty.output().find("Please select at least one app.");
  ASSERT_TRUE(pty.wait_for("Linear (linear)", again)) << pty.output();
  // Shown anew: all three ticked again.
  EXPECT_GE(count(pty.output().substr(again), "\xE2\x97\x8F"), 3u);
  pty.send("\r");
  EXPECT_EQ(pty.wait_exit(), 0);
  EXPECT_NE(pty.output().find("RESULT: calendly,chatgpt,linear"), std::string::npos) << pty.output();
}

TEST_F(PickerTest, CancelEndsWithStatusOneAndTheTerminalRestored) {
  for (const std::string& key : {kCtrlC, std::string("\x04")}) {
    PtyProcess pty;
    ASSERT_TRUE(pty.wait_for("Linear (linear)")) << pty.output();
    pty.send(kDown + " " + key);
    EXPECT_EQ(pty.wait_exit(), 1);
    EXPECT_NE(pty.output().find("\r\nSetup cancelled.\r\nEXIT: 1\r\nTERMINAL: restored\r\n"), std::string::npos)
        << pty.output();
    EXPECT_EQ(pty.output().find("RESULT"), std::string::npos);
    EXPECT_TRUE(cooked(pty.slave_settings()));
  }
}

TEST_F(PickerTest, ATerminatingSignalStillRestoresTheTerminal) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    PtyProcess pty;
    ASSERT_TRUE(pty.wait_for("Linear (linear)")) << pty.output();
    ASSERT_FALSE(cooked(pty.slave_settings()));
    pty.signal(sig);
    EXPECT_EQ(pty.wait_exit(), -sig);
    EXPECT_TRUE(cooked(pty.slave_settings())) << sig;
    EXPECT_GT(pty.output().rfind("\x1b[?25h"), pty.output().rfind("\x1b[?25l"));
  }
}

// Started under nohup: the hangup leaves the picker alone; another signal still ends it
// with the terminal restored.
TEST_F(PickerTest, ASignalIgnoredAtStartLeavesThePickerAlone) {
  PtyProcess pty("xterm-256color", {kProbe}, SIGHUP);
  ASSERT_TRUE(pty.wait_for("Linear (linear)")) << pty.output();
  pty.signal(SIGHUP);
  ASSERT_FALSE(pty.wait_exit(1)) << "the picker ended on an ignored SIGHUP";
  EXPECT_FALSE(cooked(pty.slave_settings()));
  pty.signal(SIGTERM);
  EXPECT_EQ(pty.wait_exit(), -SIGTERM);
  EXPECT_TRUE(cooked(pty.slave_settings()));
}

TEST_F(PickerTest, TypedFallbackOverAPipe) {
  const std::string common_lines =
      "\nAvailable apps:\n  - calendly (Calendly)\n  - chatgpt (ChatGPT)\n  - linear (Linear)\n"
      "\nSelect apps with arrow keys + space, then press Enter.\n"
      "(You can still type values if interactive checkbox is unavailable.)\n"
      "\nFallback selection mode:\n  Enter comma/space separated apps (or 'all').\n"
      "  Examples: all  |  chatgpt linear  |  calendly,linear\n";
  const std::string invalid = "Invalid app selection. Available apps: calendly, chatgpt, linear (or 'all').\n";
  auto r = common::run_process({kProbe}, {.input = std::string("calendly zoom\nLinear, calendly\n")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, common_lines + "  Apps [all]: " + invalid +
                       "  Apps [all]: Selected apps: Calendly, Linear\nRESULT: calendly,linear\n");
  r = common::run_process({kProbe}, {.input = std::string("\n")});
  EXPECT_EQ(r.out, common_lines + "  Apps [all]: Selected apps: Calendly, ChatGPT, Linear\nRESULT: calendly,chatgpt,linear\n");
  // The end of input is an error, not a choice.
  r = common::run_process({kProbe}, {.input = std::string("zoom\n")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, common_lines + "  Apps [all]: " + invalid + "  Apps [all]: ERROR: EOF when reading a line\n");
}

TEST_F(PickerTest, ATerminalThatCannotMoveItsCursorGetsTheTypedFallback) {
  PtyProcess pty("dumb");
  ASSERT_TRUE(pty.wait_for("  Apps [all]: ")) << pty.output();
  EXPECT_EQ(pty.output().find("\x1b["), std::string::npos);
  pty.send("ChatGPT\r");
  EXPECT_EQ(pty.wait_exit(), 0);
  EXPECT_NE(pty.output().find("Selected apps: ChatGPT\r\nRESULT: chatgpt\r\nTERMINAL: restored"), std::string::npos)
      << pty.output();
}

TEST_F(PickerTest, CancellingInSetupStoresNothingAndStartsNoBrowser) {
  const std::string before = "export VELLUMGRID_WORKSPACE_ID=\"old\"\n";
  write(paths().SYNC_ENV_FILE, before);
  PtyProcess pty("xterm-256color", {(fs::path(VG_BINARY_DIR) / "src" / "syncctl" / "vellumgrid-sync").string(), "setup"});
  ASSERT_TRUE(pty.wait_for("  VELLUMGRID_WORKSPACE_ID [old]: ")) << pty.output();
  pty.send("ws-new\r");
  ASSERT_TRUE(pty.wait_for("  VELLUMGRID_SYNC_APP_URL [http://127.0.0.1:9]: ")) << pty.output();
  pty.send("\r");
  ASSERT_TRUE(pty.wait_for("Linear (linear)")) << pty.output();
  pty.send(kCtrlC);
  EXPECT_EQ(pty.wait_exit(), 1);
  EXPECT_NE(pty.output().find("\r\nSetup cancelled.\r\n"), std::string::npos) << pty.output();
  EXPECT_EQ(pty.output().find("Step 1"), std::string::npos);
  EXPECT_EQ(read(paths().SYNC_ENV_FILE), before);
  EXPECT_TRUE(cooked(pty.slave_settings()));
}

}  // namespace
}  // namespace vellumgrid::syncctl
