#pragma once
// The built vellumgrid-agent program as a child process: its own environment, standard
// input from the test, standard output and error collected as they come, signals.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vgtest {

// The program under test, as built (VG_AGENT_PROGRAM), and its twin whose fixed pauses
// run 20 times faster (VG_AGENT_SCALED_PROGRAM).
std::filesystem::path agent_program();
std::filesystem::path scaled_agent_program();

struct ExitStatus {
  int code = -1;    // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
public:
  // `env` is the whole environment of the child, apart from PATH and LANG, which are
  // taken from this process. `input` is written to its standard input, which is then
  // closed (nullopt: left open until close_input()).
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               std::optional<std::string> input = std::string());
  ~ChildProcess();  // kills and reaps a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write_input(const std::string& text);
  void close_input();
  void send_signal(int sig);

  // Waits (real time) until standard output holds `text`; false after `seconds`.
  bool wait_for_output(const std::string& text, double seconds = 30);
  std::string out() const;
  std::string err() const;
  std::vector<std::string> out_lines() const;

  // Waits for the end; kills the child and fails (nullopt) after `seconds`.
  std::optional<ExitStatus> wait(double seconds = 60);

private:
  void read_output(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool output_closed_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::optional<ExitStatus> status_;
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  std::vector<std::string> lines;  // standard output, line by line
};

// An interactive bash (no start files) on a pseudo-terminal of its own, in `dir`, as a
// terminal window runs one: lines are typed into it, and hang_up() closes the terminal
// as a closed window or a dropped ssh connection does (the shell gets SIGHUP and passes
// it on to its jobs).
class PtyShell {
public:
  PtyShell(const std::map<std::string, std::string>& env, const std::filesystem::path& dir);
  ~PtyShell();  // hangs up and kills and reaps a shell that is still running
  PtyShell(const PtyShell&) = delete;
  PtyShell& operator=(const PtyShell&) = delete;

  pid_t pid() const { return pid_; }
  void type(const std::string& line);  // the line, then Enter
  void press(const std::string& keys);  // as they are ("\x1a" is Ctrl+Z)
  // Whether the terminal echoes what is typed; nullopt when it cannot be read.
  std::optional<bool> echo_on() const;
  // Waits (real time) until the terminal showed `text`; false after `seconds`.
  bool wait_for_output(const std::string& text, double seconds = 30);
  std::string output() const;
  void hang_up();
  // Waits for the shell's end; nullopt (and the shell killed) after `seconds`.
  std::optional<ExitStatus> wait(double seconds = 30);

private:
  void read_output();

  pid_t pid_ = -1;
  int master_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::optional<ExitStatus> status_;
};

// Waits until `pid` no longer runs (a zombie counts as ended and is reaped when it is
// this process's child); false after `seconds`.
bool wait_until_gone(pid_t pid, double seconds);

// Runs the program to its end with `input` on standard input.
RunResult run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& input = {}, double seconds = 60);

std::vector<std::string> split_lines(const std::string& text);

}  // namespace vgtest
