#pragma once
// External programs: always an argument vector, never a shell.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumgrid::common {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program could not be started
  std::string out;
  std::string err;
  bool timed_out = false;  // killed after RunOptions::timeout_seconds (exit_code -9)
  bool stopped = false;    // killed because a stop was requested (RunOptions::stop_bounded)
};

struct RunOptions {
  std::optional<std::string> input;  // written to the program's standard input
  bool check = false;                // throw ProcessError on a non-zero exit status
  bool capture = true;               // capture stdout/stderr (else inherited)
  double timeout_seconds = 0;        // 0: no limit; on expiry the program is killed
  // Once a stop is requested (common/interrupt.hpp) the program is killed when the stop's
  // grace runs out (STOP_GRACE_SECONDS), at once on a second stop request.
  bool stop_bounded = false;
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
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// PATH lookup, like shutil.which.
std::optional<std::string> find_program(const std::string& name);

// Whether a process with this id exists (ids of 0 or less never do).
bool pid_exists(long pid);

}  // namespace vellumgrid::common
