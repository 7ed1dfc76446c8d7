#pragma once
// External programs: always an argument vector, never a shell.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumgrid::common {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program could not be started; -N when signal N ended it
  std::string out;
  std::string err;
  bool timed_out = false;  // ended after RunOptions::timeout_seconds
  bool stopped = false;    // ended because a stop was requested (RunOptions::stop_bounded)
};

// A program that is ended (its time limit, a stop) gets SIGTERM together with its whole
// process group, and SIGKILL follows, to the group again, once it has exited or after
// this many seconds, at once after a second stop request (RunOptions::stop_bounded).
inline constexpr double END_GRACE_SECONDS = 1;

struct RunOptions {
  std::optional<std::string> input;  // written to the program's standard input (else /dev/null)
  bool check = false;                // throw ProcessError on a non-zero exit status
  bool capture = true;               // capture stdout/stderr (else inherited)
  double timeout_seconds = 0;        // 0: no limit; on expiry the program is ended
  // Once a stop is requested (common/interrupt.hpp) the program is ended when the stop's
  // grace runs out (STOP_GRACE_SECONDS), at once on a second stop request.
  bool stop_bounded = false;
  bool discard_output = false;  // stdout/stderr go to /dev/null (capture is then ignored)
};

class ProcessError : public std::runtime_error {
public:
  ProcessError(std::string what, ProcessResult result)
      : std::runtime_error(std::move(what)), result(std::move(result)) {}
  ProcessResult result;
};

// Runs argv[0] (looked up on PATH when it has no slash). Standard output is flushed
// before the child starts. A program that cannot be found or started gives
// exit_code -1 (or ProcessError with check).
// The program leads a process group of its own, so whatever it starts is ended with it,
// and it gets no descriptor of this process but its standard input, output and error.
// The call returns once the program has exited and its captured output has had nothing
// more for a moment: a descendant still holding the output does not keep it waiting.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// PATH lookup, like shutil.which.
std::optional<std::string> find_program(const std::string& name);

// Whether a process with this id exists (ids of 0 or less never do).
bool pid_exists(long pid);

}  // namespace vellumgrid::common
