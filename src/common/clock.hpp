#pragma once
// Every fixed pause, poll and wall-clock deadline goes through one Clock, so tests can
// run them instantly (FakeClock) or faster (ScaledClock) and assert which pauses happened.
#include <chrono>
#include <mutex>
#include <vector>

namespace vellumgrid::common {

class Clock {
public:
  virtual ~Clock() = default;
  // Wall-clock now (UTC).
  virtual std::chrono::system_clock::time_point now() = 0;
  // Seconds on a monotonic scale, for deadlines.
  virtual double monotonic() = 0;
  // Blocks the calling thread for `seconds` of clock time.
  virtual void sleep(double seconds) = 0;
  // How many real seconds an asynchronous timer should wait for `seconds` of clock
  // time (async_sleep uses it). Test clocks record the pause here.
  virtual double timer_seconds(double seconds) = 0;
};

// The process-wide clock. set_clock(nullptr) restores the real one.
Clock& clock();
void set_clock(Clock* c);

class RealClock : public Clock {
public:
  std::chrono::system_clock::time_point now() override;
  double monotonic() override;
  void sleep(double seconds) override;
  double timer_seconds(double seconds) override { return seconds; }
};

// Instant: sleeping advances the fake time and records the pause.
class FakeClock : public Clock {
public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{} +
                                                                   std::chrono::hours(24 * 365 * 56));
  std::chrono::system_clock::time_point now() override;
  double monotonic() override;
  void sleep(double seconds) override;
  double timer_seconds(double seconds) override;  // records, advances, returns 0
  void advance(double seconds);
  std::vector<double> pauses() const;  // every sleep/timer, in order
  void clear_pauses();

private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  double mono_ = 1000.0;
  std::vector<double> pauses_;
};

// Real time running `1/factor` times faster: a pause of s seconds takes s*factor real
// seconds and monotonic() advances by s.
//
// With Pace::pauses only the pauses are shortened: monotonic() runs at the real rate
// and jumps ahead by what each pause saved. A deadline then spans as many polls as it
// would at full length, whatever the work between them costs, so a loaded machine gets
// the real time its pages need while the fixed pauses stay short. Timers (timer_seconds)
// are shortened without a jump; use it only where waits poll with sleep().
class ScaledClock : public Clock {
public:
  enum class Pace { all, pauses };
  explicit ScaledClock(double factor, Pace pace = Pace::all);
  std::chrono::system_clock::time_point now() override;
  double monotonic() override;
  void sleep(double seconds) override;
  double timer_seconds(double seconds) override;
  std::vector<double> pauses() const;

private:
  double real_elapsed() const;

  double factor_;
  Pace pace_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  std::vector<double> pauses_;
  double saved_ = 0;  // Pace::pauses: the seconds that pauses did not take
};

// Installs a clock for the lifetime of the guard (tests).
class ClockGuard {
public:
  explicit ClockGuard(Clock& c) { set_clock(&c); }
  ~ClockGuard() { set_clock(nullptr); }
  ClockGuard(const ClockGuard&) = delete;
  ClockGuard& operator=(const ClockGuard&) = delete;
};

}  // namespace vellumgrid::common
