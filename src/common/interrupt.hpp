#pragma once
// Stop requests: SIGINT, SIGTERM or SIGHUP while a program works. Instead of the default
// kill, the signal sets one process-wide flag, so the work stops at its next step (the
// clock's pauses end early, the WebDriver client refuses the next command), the browser
// is shut down by its guard, locks are given back, and the program then ends on its own
// terms (for a one-shot command: by the signal's default action, see die_by_signal).
//
// The handler runs without SA_RESTART, so a read blocked on the main thread returns;
// standard input becomes /dev/null, so a prompt that had not begun to read yet finds the
// end of input at once; a signal that lands on another thread is passed to the main one.
//
// A signal the program found ignored when it started stays ignored: nohup ignores SIGHUP
// so that a program outlives its terminal, and a non-interactive shell ignores SIGINT
// for a job it runs in the background.
#include <chrono>
#include <csignal>
#include <string>

namespace vellumgrid::common {

// Notes which signals were ignored when the program started. Call it first thing in
// main, before anything installs a handler; the first call counts (the functions below
// make it too, so a handler of ours never hides what the program was started with).
void note_start_dispositions();

// Whether `sig` was ignored when the program started (SIGHUP, SIGINT, SIGQUIT, SIGTERM;
// false for other signals). A handler of ours leaves such a signal alone.
bool ignored_at_start(int sig);

// sigaction(sig, &action, previous), except for a signal ignored at start, which stays
// ignored (`previous` then receives what is there now).
void set_handler_unless_ignored(int sig, const struct sigaction& action, struct sigaction* previous);

// While alive, SIGINT, SIGTERM and SIGHUP set the flag (those not ignored at start).
// Create it on the main thread. The previous handling of those signals comes back when
// it ends.
class InterruptScope {
public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

private:
  struct sigaction previous_[3] {};
};

// The same handler for the rest of the process (call it on the main thread).
void install_interrupt_flag();

// True once a stop signal arrived under the handler (or request_stop was called); it
// stays set.
bool interrupt_requested();
inline bool stop_requested() { return interrupt_requested(); }

// The signal that asked for the stop (the first one), 0 when none did.
int stop_signal();

// How many stop signals arrived (request_stop counts as one).
int stop_count();

// A second stop request: whatever the first one still waits for (a report to the
// backend, a browser closing itself) is given up at once.
bool second_stop_requested();

// When the first stop request came (steady clock); time_point::max() before one.
std::chrono::steady_clock::time_point stop_time();

// "SIGINT", "SIGTERM", "SIGHUP"; "signal N" for others.
std::string signal_name(int sig);

// Raises the flag as the signal `sig` would (async-signal-safe).
void request_stop(int sig);

// Clears the flag (tests only).
void clear_stop_for_tests();

// A descriptor that becomes readable once a stop is requested and stays readable; for
// event loops that want to wake up on it. Never close it.
int stop_fd();

// Like stop_fd, for a second stop request.
int second_stop_fd();

// Once a stop is requested, a wait that is worth a little more time (the stopped run's
// report to the backend, a helper program under way) is given up STOP_GRACE_SECONDS
// after the stop, or STOP_GRACE_MIN_SECONDS after its own start when that is later; a
// second stop request gives it up at once.
inline constexpr double STOP_GRACE_SECONDS = 3;
inline constexpr double STOP_GRACE_MIN_SECONDS = 1;

// Blocks the calling thread for up to `seconds` of real time, returning early (true)
// once a stop is requested; false when the time ran out.
bool wait_for_stop(double seconds);

// Thrown at a step boundary once a stop was requested. Deliberately not a
// std::exception: a stop must not be caught and reported as an ordinary failure.
struct StopRequested {
  int signal = 0;
  // What the work was doing when it stopped ("opening the row menu"), filled in by the
  // innermost layer that knows; empty when none did.
  std::string step = {};
  std::string name() const { return signal_name(signal); }
};

// Throws StopRequested when the flag is set.
void throw_if_stop_requested();

// Ends the process the way the signal's default action does (128 + sig as a last
// resort). Output is flushed first.
[[noreturn]] void die_by_signal(int sig);

}  // namespace vellumgrid::common
