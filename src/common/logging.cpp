/*
 * Appends JSON records to files, one line each, and hands out named loggers that all share two
 * sinks: stderr and an in-memory one that feeds the live LogCaptures. A record must pass its
 * logger's level first and then the sink's own. The registry keeps the loggers, the configured
 * level and the number of captures; while that number is above zero the loggers let everything
 * through. Its mutex is taken before the capture sink's, and no path here takes them the other way
 * round.
 */
#include "common/logging.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <system_error>
#include <unistd.h>

#include "common/env.hpp"

namespace vellumgrid::common {

void append_jsonl(const std::filesystem::path& path, const json& record) {
  const std::string line = py_dumps(record) + "\n";
  const std::string what = "cannot append to " + path.string();
  if (path.has_parent_path()) {
    // A directory that already exists also returns false but is no error, so only ec tells a
    // failure.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw std::system_error(ec, what);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  // One write() per record, so lines from several processes never mix. A short
  // write (full disk) continues with the rest rather than leaving half a line.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the write's error is saved first.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), what);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so this counts as a failed append too.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), what);
}

namespace {

// LogCapture::contains compares these names exactly: a warn record is found as "warning", not as
// "warn", and trace records count as "debug".
std::string level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    case spdlog::level::critical: return "critical";
    default: return "off";
  }
}

spdlog::level::level_enum configured_level() {
  std::string v = get_env_or("VELLUMGRID_LOG_LEVEL", "warning");
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "debug" || v == "trace") return spdlog::level::debug;
  if (v == "info") return spdlog::level::info;
  if (v == "warning" || v == "warn") return spdlog::level::warn;
  if (v == "error") return spdlog::level::err;
  if (v == "critical" || v == "fatal") return spdlog::level::critical;
  if (v == "off" || v == "none") return spdlog::level::off;
  return spdlog::level::warn;
}

// Forwards every record to the live LogCaptures.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  void add(std::vector<LogRecord>* target) {
    std::lock_guard lk(targets_mu_);
    targets_.push_back(target);
  }
  void remove(std::vector<LogRecord>* target) {
    std::lock_guard lk(targets_mu_);
    targets_.erase(std::remove(targets_.begin(), targets_.end(), target), targets_.end());
  }
  bool active() {
    std::lock_guard lk(targets_mu_);
    return !targets_.empty();
  }
  // The same mutex guards the captured records as well as the target list, so whoever reads a
  // capture's vector locks it.
  std::mutex& records_mu() { return targets_mu_; }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message only views buffers that are valid during this call, so its text is copied.
    LogRecord r{std::string(msg.logger_name.data(), msg.logger_name.size()), level_name(msg.level),
                std::string(msg.payload.data(), msg.payload.size())};
    std::lock_guard lk(targets_mu_);
    for (auto* t : targets_) t->push_back(r);
  }
  void flush_() override {}

private:
  std::mutex targets_mu_;
  std::vector<std::vector<LogRecord>*> targets_;
};

struct Registry {
  std::mutex mu;
  // Must stay above err_sink, whose initializer reads it: members are initialized in declaration
  // order.
  spdlog::level::level_enum level = configured_level();
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> err_sink = [this] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->set_pattern("%l:%n:%v");
    s->set_level(level);
    return s;
  }();
  std::shared_ptr<CaptureSink> capture_sink = std::make_shared<CaptureSink>();
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  int captures = 0;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every logger user at exit
  return *r;
}

// Loggers pass everything on while a capture listens; the stderr sink keeps
// its own level either way.
spdlog::level::level_enum logger_level(const Registry& r) {
  // With level warn and one capture alive, a debug record passes the logger and reaches the
  // capture, but the stderr sink drops it.
  return r.captures > 0 ? spdlog::level::trace : r.level;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  for (auto& l : r.loggers)
    if (l->name() == name) return l;
  auto l = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{r.err_sink, r.capture_sink});
  // A logger first requested during a capture starts at trace, so that capture sees its records
  // too.
  l->set_level(logger_level(r));
  l->flush_on(spdlog::level::trace);
  r.loggers.push_back(l);
  return l;
}

struct LogCapture::Impl {
  std::vector<LogRecord> records;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.capture_sink->add(&impl_->records);
  ++r.captures;
  for (auto& l : r.loggers) l->set_level(logger_level(r));
}

LogCapture::~LogCapture() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  // Detached before impl_ is destroyed, so no logging thread can push into a freed vector.
  r.capture_sink->remove(&impl_->records);
  --r.captures;
  for (auto& l : r.loggers) l->set_level(logger_level(r));
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lk(registry().capture_sink->records_mu());
  return impl_->records;
}

bool LogCapture::contains(const std::string& level, const std::string& text_part) const {
  for (const auto& r : records())
    if (r.level == level && r.message.find(text_part) != std::string::npos) return true;
  return false;
}

}  // namespace vellumgrid::common
