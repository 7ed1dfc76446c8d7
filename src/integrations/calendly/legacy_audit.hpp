#pragma once
// The run audit record of the older Calendly scripts: one map per run whose events are
// noted as the run goes, written as "audit.json" into the run's artifact directory when
// the run ends, with a one-line summary appended to the admin-page steps' record file.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace vellumgrid::integrations::calendly {

using common::json;

// UTC now as "2026-01-02T03:04:05.123456+00:00" (the fraction left out when it is zero).
std::string legacy_timestamp();

// JSON with two spaces of indentation per level, ASCII only (\uXXXX escapes), ": " and
// "," separators, empty containers as "[]" and "{}"; no final line feed.
std::string legacy_json_indent2(const json& value);

class LegacyRunAudit {
public:
  // Opens the record: the audit map with its time of start, no events, final status
  // "unknown". `target_role` only for the change-role script. Creates no directory.
  LegacyRunAudit(std::string task_id, std::string email, std::string action, std::optional<std::string> target_role,
                 std::filesystem::path artifact_dir, std::filesystem::path record_file);

  // Appends {"ts", "message", extra entries in order}; an extra "ts" or "message"
  // replaces that entry in place.
  void add_event(const std::string& message, const json& extra = json::object());

  void set_final_status(std::string status) { final_status_ = std::move(status); }
  const std::string& final_status() const { return final_status_; }
  const json& audit() const { return audit_; }
  const std::filesystem::path& artifact_dir() const { return artifact_dir_; }
  std::filesystem::path audit_file() const { return artifact_dir_ / "audit.json"; }

  // The final step, once: sets "ended_at", writes "audit.json" (replacing an earlier
  // one), then appends the summary line to the record file. Any failure is thrown and no
  // later part runs; a second call does nothing.
  void finish();
  bool finished() const { return finished_; }

  // The summary line that finish() appends.
  json summary() const;

private:
  json audit_;
  std::string final_status_ = "unknown";
  std::filesystem::path artifact_dir_;
  std::filesystem::path record_file_;
  bool finished_ = false;
};

// Runs the final step when a run is left without it having run, i.e. when the run's
// coroutine is destroyed while suspended. Failures there can only be logged.
class LegacyAuditGuard {
public:
  explicit LegacyAuditGuard(LegacyRunAudit& audit) : audit_(audit) {}
  ~LegacyAuditGuard();
  LegacyAuditGuard(const LegacyAuditGuard&) = delete;
  LegacyAuditGuard& operator=(const LegacyAuditGuard&) = delete;

private:
  LegacyRunAudit& audit_;
};

// Awaits the run's steps, then runs the final step of its record, whether the steps
// returned, failed or were cancelled; a failure of the final step replaces the outcome.
boost::asio::awaitable<json> legacy_finish_after(LegacyRunAudit& audit, boost::asio::awaitable<json> steps);

// Python's str() of a value as the scripts put it into texts: text as it is, None,
// True/False, numbers, and JSON for lists and maps.
std::string legacy_text_of(const json& value);

// Python-style truth of a JSON value: null, false, 0, "" and empty containers are false.
bool legacy_truthy(const json& value);

}  // namespace vellumgrid::integrations::calendly
