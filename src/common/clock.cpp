/*
 * Keeps one process-wide clock pointer and implements the real, instant and scaled clocks behind
 * it. Callers reach time through clock(), which falls back to a static real clock while none is
 * installed. Real pauses, including the shortened ones of ScaledClock, end in wait_for_stop, so a
 * stop request can cut them short. The test clocks guard their recorded pauses with a mutex,
 * because sleeping and asserting may happen on different threads.
 */
#include "common/clock.hpp"

#include "common/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace vellumgrid::common {
namespace {

RealClock g_real_clock;
// Not owned: an installed clock must outlive its use through clock(). Null selects g_real_clock.
std::atomic<Clock*> g_clock{nullptr};

std::chrono::system_clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

// A stop request (common/interrupt.hpp) ends the pause early; the caller's next step
// (a WebDriver command, an explicit check) then stops the work.
void real_sleep(double seconds) {
  if (seconds > 0) wait_for_stop(seconds);
}

}  // namespace

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : g_real_clock;
}

// The release store pairs with the acquire load in clock(), so a thread that sees the pointer also
// sees the finished object.
void set_clock(Clock* c) { g_clock.store(c, std::memory_order_release); }

std::chrono::system_clock::time_point RealClock::now() { return std::chrono::system_clock::now(); }

double RealClock::monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void RealClock::sleep(double seconds) { real_sleep(seconds); }

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point FakeClock::now() {
  std::lock_guard lk(mu_);
  return now_;
}

double FakeClock::monotonic() {
  std::lock_guard lk(mu_);
  return mono_;
}

void FakeClock::sleep(double seconds) {
  std::lock_guard lk(mu_);
  pauses_.push_back(seconds);
  // A negative pause is recorded as given but moves time by nothing.
  const double s = std::max(0.0, seconds);
  now_ += to_duration(s);
  mono_ += s;
}

double FakeClock::timer_seconds(double seconds) {
  // The pause is already over in fake time, so the asynchronous timer has nothing left to wait
  // for.
  sleep(seconds);
  return 0;
}

void FakeClock::advance(double seconds) {
  // Unlike sleep(), this records no pause and does not clamp a negative step.
  std::lock_guard lk(mu_);
  now_ += to_duration(seconds);
  mono_ += seconds;
}

std::vector<double> FakeClock::pauses() const {
  std::lock_guard lk(mu_);
  return pauses_;
}

void FakeClock::clear_pauses() {
  std::lock_guard lk(mu_);
  pauses_.clear();
}

ScaledClock::ScaledClock(double factor, Pace pace)
    : factor_(factor), pace_(pace), start_(std::chrono::steady_clock::now()) {}

double ScaledClock::real_elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

double ScaledClock::monotonic() {
  const double real = real_elapsed();
  // With factor 0.1, 2 real seconds read as 20.
  if (pace_ == Pace::all) return real / factor_;
  std::lock_guard lk(mu_);
  return real + saved_;
}

std::chrono::system_clock::time_point ScaledClock::now() {
  // Wall time runs as fast as monotonic(): the real time plus what the scaling gained.
  const double real = real_elapsed();
  return std::chrono::system_clock::now() + to_duration(monotonic() - real);
}

void ScaledClock::sleep(double seconds) {
  const double real = timer_seconds(seconds);
  real_sleep(real);
  if (pace_ == Pace::pauses) {
    std::lock_guard lk(mu_);
    // With factor 0.1, a 10 s pause takes 1 s and adds 9 here. The lock is taken after the pause,
    // so other threads can read the clock meanwhile.
    saved_ += std::max(0.0, seconds) - real;
  }
}

double ScaledClock::timer_seconds(double seconds) {
  {
    std::lock_guard lk(mu_);
    pauses_.push_back(seconds);
  }
  return std::max(0.0, seconds) * factor_;
}

std::vector<double> ScaledClock::pauses() const {
  std::lock_guard lk(mu_);
  return pauses_;
}

}  // namespace vellumgrid::common
