#pragma once
// JSON-lines records and named loggers.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace spdlog {
class logger;
}

namespace vellumgrid::common {

// Appends py_dumps(record) + "\n" as one write() on an O_APPEND descriptor, creating
// the file (and its directory) when missing. Throws std::system_error on failure.
void append_jsonl(const std::filesystem::path& path, const json& record);

// The logger named `name` (a module path such as "vellumgrid.automation.planrunner"),
// created on first use. Where records go is decided outside the code: by default
// nowhere above warning level noise on stderr; VELLUMGRID_LOG_LEVEL sets the level.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

struct LogRecord {
  std::string logger;
  std::string level;  // "debug", "info", "warning", "error"
  std::string message;
};

// While alive, every logger's records (all levels) are also collected here.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<LogRecord> records() const;
  bool contains(const std::string& level, const std::string& text_part) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumgrid::common
