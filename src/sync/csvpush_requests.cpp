#include "sync/csvpush_requests.hpp"

#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "sync/js.hpp"

namespace vellumgrid::sync {

namespace {

using common::json;
using common::browser::Session;

constexpr std::size_t kMessageLimit = 200;  // characters of the server's message
constexpr int kMessageDepth = 4;            // levels of a JSON answer searched for it

// The message in a JSON answer: a string, or the first message found under the usual
// keys, in objects and in the first item of a list.
std::string message_in(const json& v, int depth) {
  if (v.is_string()) return v.get<std::string>();
  if (depth <= 0) return {};
  if (v.is_array()) return v.empty() ? std::string() : message_in(v.front(), depth - 1);
  if (!v.is_object()) return {};
  for (const char* key : {"message", "error_description", "detail", "error", "errors", "msg", "title"}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    std::string m = message_in(*it, depth - 1);
    if (!common::py_strip(m).empty()) return m;
  }
  return {};
}

// One line of at most kMessageLimit characters, control characters taken out.
std::string one_line(std::string_view text) {
  std::string clean;
  for (const auto& u : common::decode_utf8(text)) {
    if (!u.valid) continue;
    if (u.cp < 0x20 || u.cp == 0x7f || (u.cp >= 0x80 && u.cp < 0xa0) || common::is_format_char(u.cp))
      clean += ' ';
    else
      clean.append(text.substr(u.pos, u.len));
  }
  std::string line = common::collapse_space(clean);
  const auto units = common::decode_utf8(line);
  if (units.size() <= kMessageLimit) return line;
  return common::py_strip(line.substr(0, units[kMessageLimit - 1].pos)) + "\u2026";
}

}  // namespace

std::string server_message(std::string_view content_type, std::string_view body) {
  const std::string type = common::unicode_lower(content_type);
  const std::string text = common::py_strip(body);
  if (text.empty()) return {};
  if (type.find("json") != std::string::npos || text.front() == '{' || text.front() == '[' || text.front() == '"') {
    if (auto v = common::try_parse_json(text)) return one_line(message_in(*v, kMessageDepth));
    if (type.find("json") != std::string::npos) return {};
  }
  // An HTML page (an error page of the server or a proxy) holds no message of its own.
  if (type.find("html") != std::string::npos || type.find("xml") != std::string::npos || text.front() == '<') return {};
  return one_line(text);
}

std::string refusal_error(const RequestRefusal& refusal, std::string_view what) {
  if (refusal.status == 0) return "The web application gave no answer to " + std::string(what);
  std::string error = "The web application refused " + std::string(what) + " with HTTP " + std::to_string(refusal.status);
  const std::string message = server_message(refusal.content_type, refusal.body);
  return message.empty() ? error : error + ": " + message;
}

// Without the script on every new page the watch is placed at arm(): a page that took
// fetch before is not seen.
RequestWatch::RequestWatch(Session& driver)
    : driver_(driver), token_(common::browser::random_token("vg-save-")), script_(driver, js::csvpush_requests) {}

RequestWatch::~RequestWatch() {
  if (common::stop_requested()) return;
  try {
    driver_.execute_script(js::request_watch_end, json::array({token_}));
  } catch (const std::exception&) {
  } catch (const common::StopRequested&) {
    // The flag stays set: the next step stops.
  }
}

void RequestWatch::arm() {
  driver_.execute_script(js::request_watch_arm, json::array({token_}));
}

RequestWatch::Reading RequestWatch::read() {
  const json r = driver_.execute_script(js::request_watch_read, json::array({token_}));
  Reading reading;
  if (!r.is_object()) return reading;
  if (auto it = r.find("unanswered"); it != r.end() && it->is_number()) reading.unanswered = it->get<int>();
  auto refusals = r.find("refusals");
  if (refusals == r.end() || !refusals->is_array() || refusals->empty() || !refusals->front().is_object())
    return reading;
  const json& e = refusals->front();
  const auto text = [&](const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  RequestRefusal& refusal = reading.refusal.emplace();
  if (auto it = e.find("status"); it != e.end() && it->is_number()) refusal.status = it->get<int>();
  refusal.method = text("method");
  refusal.url = text("url");
  refusal.content_type = text("type");
  refusal.body = text("body");
  return reading;
}

}  // namespace vellumgrid::sync
