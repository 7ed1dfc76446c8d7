/*
 * Keeps the audit record of one run as a JSON map, gathers events in it and finally writes it out
 * and adds a summary line to a record file. The coroutine wrapper finishes the record when the
 * steps return or throw, and a guard in its frame does so when the frame is destroyed earlier. The
 * finished flag ties these paths together, so the writing is attempted once. Small helpers give
 * JSON values Python-like truth, text and indentation.
 */
#include "integrations/calendly/legacy_audit.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

#include "common/fsutil.hpp"
#include "common/logging.hpp"
#include "common/timeutil.hpp"

namespace vellumgrid::integrations::calendly {

namespace fs = std::filesystem;

namespace {

// Calls itself for each nested value. The caller has already written the indentation before the
// value, so only inner lines and the closing bracket are indented here: for {"a": [1]} the key
// gets two blanks, the 1 four and the "]" two.
void dump_indented(std::string& out, const json& value, int depth) {
  const bool container = value.is_object() || value.is_array();
  if (!container || value.empty()) {
    out += common::py_dumps(value);
    return;
  }
  const std::string inner(static_cast<std::size_t>(depth + 1) * 2, ' ');
  out += value.is_object() ? "{\n" : "[\n";
  // Counts down the entries still to come, so that the last one gets no comma.
  std::size_t left = value.size();
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      out += inner + common::py_dumps(json(key)) + ": ";
      dump_indented(out, item, depth + 1);
      out += --left ? ",\n" : "\n";
    }
  } else {
    for (const auto& item : value) {
      out += inner;
      dump_indented(out, item, depth + 1);
      out += --left ? ",\n" : "\n";
    }
  }
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + (value.is_object() ? "}" : "]");
}

}  // namespace

std::string legacy_timestamp() { return common::utc_now_iso(common::Fraction::python); }

std::string legacy_json_indent2(const json& value) {
  std::string out;
  dump_indented(out, value, 0);
  return out;
}

LegacyRunAudit::LegacyRunAudit(std::string task_id, std::string email, std::string action,
                               std::optional<std::string> target_role, fs::path artifact_dir, fs::path record_file)
    : artifact_dir_(std::move(artifact_dir)), record_file_(std::move(record_file)) {
  audit_ = json::object();
  audit_["task_id"] = std::move(task_id);
  audit_["email"] = std::move(email);
  audit_["integration"] = "calendly";
  audit_["action"] = std::move(action);
  // Without a role the key is absent rather than null, and summary() tests for its presence.
  if (target_role) audit_["target_role"] = *target_role;
  audit_["started_at"] = legacy_timestamp();
  // Reads the member, because the parameter of nearly the same name has been moved from.
  audit_["artifact_dir"] = artifact_dir_.string();
  audit_["events"] = json::array();
}

void LegacyRunAudit::add_event(const std::string& message, const json& extra) {
  json event = {{"ts", legacy_timestamp()}, {"message", message}};
  // An extra that is not an object is ignored, and the event is still added.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) event[key] = value;
  audit_["events"].push_back(std::move(event));
}

json LegacyRunAudit::summary() const {
  json line = json::object();
  for (const char* key : {"task_id", "email", "integration", "action"}) line[key] = audit_.at(key);
  if (audit_.contains("target_role")) line["target_role"] = audit_.at("target_role");
  // Null until finish() has set the time, so a summary can also be taken during the run. The
  // status on the next line is kept outside the audit map and so does not appear in "audit.json".
  line["ended_at"] = audit_.value("ended_at", json());
  line["status"] = final_status_;
  line["artifact_dir"] = artifact_dir_.string();
  line["audit_file"] = audit_file().string();
  return line;
}

void LegacyRunAudit::finish() {
  if (finished_) return;
  // Set before anything is written: when a write throws, the guard in legacy_finish_after finds
  // the record finished and does not try again while the exception passes through.
  finished_ = true;
  audit_["ended_at"] = legacy_timestamp();
  // The artifact directory belongs to the caller: a missing one is a failure, never
  // made up here.
  std::error_code ec;
  // If the path exists but is no directory, ec stays clear, so an error code is supplied for the
  // exception.
  if (!fs::is_directory(artifact_dir_, ec))
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory),
                            "cannot write " + audit_file().string());
  // The audit file comes first, so a summary line never names a file whose writing failed.
  common::atomic_write_file(audit_file(), legacy_json_indent2(audit_) + "\n");
  common::append_jsonl(record_file_, summary());
}

LegacyAuditGuard::~LegacyAuditGuard() {
  if (audit_.finished()) return;
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    audit_.finish();
  } catch (const std::exception& e) {
    common::get_logger("vellumgrid_local_agent.integrations.calendly")
        ->error("Could not write the run's audit record {}: {}", audit_.audit_file().string(), e.what());
  }
}

bool legacy_truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return true;
  }
}

std::string legacy_text_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "None";
    case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case json::value_t::string: return value.get<std::string>();
    default: return common::py_dumps(value);
  }
}

boost::asio::awaitable<json> legacy_finish_after(LegacyRunAudit& audit, boost::asio::awaitable<json> steps) {
  // Lives in the coroutine frame, which makes its destructor run when the frame is destroyed at
  // the co_await below. An Asio awaitable starts only when awaited, so the guard is in place
  // before the first step. The audit is held by reference and must outlive this coroutine.
  LegacyAuditGuard guard(audit);
  json result;
  try {
    result = co_await std::move(steps);
  } catch (...) {
    audit.finish();  // a failure here replaces the run's own
    throw;
  }
  // Stands outside the try block, so a failure here goes straight to the awaiting caller.
  audit.finish();
  co_return result;
}

}  // namespace vellumgrid::integrations::calendly
