/*
 * Drives a browser through chromedriver's HTTP interface. Session and Element methods pick an
 * endpoint from one table, Session::call fills in its path, and Conn::send sends the JSON, unwraps
 * the reply's value and turns failures into typed exceptions. Elements reach the browser through
 * the Session that made them. Session::create or the attaching constructor sets up the connection;
 * quit drops it, and further commands are refused. The waits near the end repeat ordinary find
 * commands until they succeed or time runs out.
 */
#include "common/browser/webdriver.hpp"

#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>
#include <type_traits>

#include "common/browser/http.hpp"
#include "common/browser/js.hpp"
#include "common/clock.hpp"
#include "common/interrupt.hpp"

namespace vellumgrid::common::browser {

namespace {

// The W3C key of an element reference object.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Limits on waiting for chromedriver's reply. Commands are bounded by chromedriver's
// own page-load and script limits (300 s and 30 s); this only catches a hung driver.
constexpr double kCommandLimitSeconds = 600;
// Much shorter than the command limit: quit swallows the failure and only notes that no answer
// came.
constexpr double kQuitLimitSeconds = 15;
// Ending the session once a stop was requested: the program is on its way out, and the
// browser is ended by signal when chromedriver does not answer soon.
constexpr double kQuitOnStopLimitSeconds = 2;

// ---- endpoints: one table ----------------------------------------------------------
enum class Ep {
  // The order is free, since rows are found by value and not by position, but a new entry needs
  // its row in kEndpoints or its first use throws.
  new_session, delete_session, navigate, current_url, title, page_source, find_element, find_elements,
  find_from_element, find_all_from_element, element_text, element_attribute, element_property,
  element_tag_name, element_displayed, element_enabled, element_click, element_clear, element_send_keys,
  execute_script, perform_actions, screenshot, set_window_rect, window_handle, window_handles,
  switch_to_window, cdp_execute,
};

struct Endpoint {
  Ep ep;
  const char* method;
  const char* path;  // {session}, {element} and {name} are filled in
};

constexpr Endpoint kEndpoints[] = {
    {Ep::new_session, "POST", "/session"},
    {Ep::delete_session, "DELETE", "/session/{session}"},
    {Ep::navigate, "POST", "/session/{session}/url"},
    {Ep::current_url, "GET", "/session/{session}/url"},
    {Ep::title, "GET", "/session/{session}/title"},
    {Ep::page_source, "GET", "/session/{session}/source"},
    {Ep::find_element, "POST", "/session/{session}/element"},
    {Ep::find_elements, "POST", "/session/{session}/elements"},
    {Ep::find_from_element, "POST", "/session/{session}/element/{element}/element"},
    {Ep::find_all_from_element, "POST", "/session/{session}/element/{element}/elements"},
    {Ep::element_text, "GET", "/session/{session}/element/{element}/text"},
    {Ep::element_attribute, "GET", "/session/{session}/element/{element}/attribute/{name}"},
    {Ep::element_property, "GET", "/session/{session}/element/{element}/property/{name}"},
    {Ep::element_tag_name, "GET", "/session/{session}/element/{element}/name"},
    {Ep::element_displayed, "GET", "/session/{session}/element/{element}/displayed"},
    {Ep::element_enabled, "GET", "/session/{session}/element/{element}/enabled"},
    {Ep::element_click, "POST", "/session/{session}/element/{element}/click"},
    {Ep::element_clear, "POST", "/session/{session}/element/{element}/clear"},
    {Ep::element_send_keys, "POST", "/session/{session}/element/{element}/value"},
    {Ep::execute_script, "POST", "/session/{session}/execute/sync"},
    {Ep::perform_actions, "POST", "/session/{session}/actions"},
    {Ep::screenshot, "GET", "/session/{session}/screenshot"},
    {Ep::set_window_rect, "POST", "/session/{session}/window/rect"},
    {Ep::window_handle, "GET", "/session/{session}/window"},
    {Ep::window_handles, "GET", "/session/{session}/window/handles"},
    {Ep::switch_to_window, "POST", "/session/{session}/window"},
    {Ep::cdp_execute, "POST", "/session/{session}/goog/cdp/execute"},
};

// A linear search is enough here: the table is tiny next to the HTTP round trip that follows.
const Endpoint& endpoint(Ep ep) {
  for (const auto& e : kEndpoints)
    if (e.ep == ep) return e;
  // Reached only when an Ep has no row, which is a programming error and so not a WebDriverError.
  throw std::logic_error("endpoint missing from table");
}

// ---- W3C error codes: one table -----------------------------------------------------
using Raise = void (*)(const std::string& code, const std::string& message);
// Gives constructors of different exception types one function signature, so that a table row can
// hold "throw this type" as a plain pointer.
template <class E>
[[noreturn]] void raise_as(const std::string& code, const std::string& message) {
  throw E(code, message);
}

struct ErrorKind {
  const char* code;
  Raise raise;
};

// Codes are compared whole. Two codes share TimeoutError, so a caller that must tell a page
// timeout from a script timeout has to look at the code.
constexpr ErrorKind kErrorKinds[] = {
    {"no such element", &raise_as<NoSuchElementError>},
    {"stale element reference", &raise_as<StaleElementReferenceError>},
    {"timeout", &raise_as<TimeoutError>},
    {"script timeout", &raise_as<TimeoutError>},
    {"element click intercepted", &raise_as<ElementClickInterceptedError>},
    {"element not interactable", &raise_as<ElementNotInteractableError>},
    {"invalid selector", &raise_as<InvalidSelectorError>},
    {"javascript error", &raise_as<JavascriptError>},
    {"session not created", &raise_as<SessionNotCreatedError>},
    {"invalid session id", &raise_as<BrowserGoneError>},
};

// chromedriver reports a browser that went away as an "unknown error" with one of these.
constexpr std::string_view kGoneMarkers[] = {
    "not connected to DevTools", "chrome not reachable", "session deleted because of page crash",
    "browser has closed the connection", "tab crashed",
};

// The code table is tried first, then the message is searched for a gone marker, whatever the code
// was. What matches neither becomes a plain WebDriverError. A row's raise never returns, so the
// first loop needs no break.
[[noreturn]] void raise_w3c(const std::string& code, const std::string& message) {
  for (const auto& kind : kErrorKinds)
    if (code == kind.code) kind.raise(code, message);
  for (auto marker : kGoneMarkers)
    if (message.find(marker) != std::string::npos) throw BrowserGoneError(code, message);
  throw WebDriverError(code, message);
}

// Works on bytes, so a UTF-8 character becomes several escapes: "é" (C3 A9) gives "%C3%A9", and
// "a/b" gives "a%2Fb". The loop variable is unsigned because a negative char would index outside
// hex.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Copies the pattern and replaces each {key} with its encoded value, so a slash inside a value
// cannot add a path segment. "/session/{session}/element/{element}/name" with "s1" and "e 2" gives
// "/session/s1/element/e%202/name". Each '{' in a pattern must have its '}', or the loop would not
// advance.
std::string fill_path(const char* pattern, const std::string& session, const std::string& element,
                      const std::string& name) {
  std::string out;
  std::string_view p(pattern);
  while (!p.empty()) {
    if (p.front() == '{') {
      auto close = p.find('}');
      auto key = p.substr(1, close - 1);
      // Any key other than session and element takes `name`, so a misspelt placeholder is filled
      // in without an error.
      out += percent_encode(key == "session" ? session : key == "element" ? element : name);
      p.remove_prefix(close + 1);
    } else {
      out += p.front();
      p.remove_prefix(1);
    }
  }
  return out;
}

// CSS identifier escaping for the strategies that become CSS selectors.
std::string css_escape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = value[i];
    // Bytes from 0x80 up belong to UTF-8 characters, which CSS allows in identifiers; they pass
    // through unchanged so the character stays whole.
    bool plain = std::isalnum(c) || c == '-' || c == '_' || c >= 0x80;
    // An identifier may not begin with a digit, and a backslash before a digit starts a hex
    // escape, so the digit is written as its code: "1a" becomes "\31 a". The space ends the
    // escape; without it the "a" would be read as another hex digit.
    if (i == 0 && std::isdigit(c)) {
      static const char* hex = "0123456789abcdef";
      out += '\\';
      out += hex[c >> 4];
      out += hex[c & 15];
      out += ' ';
    } else if (!plain) {
      // Punctuation only needs a backslash: "a.b" becomes "a\.b", which as a class selector names
      // one class and not two.
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The protocol has no id, name or class strategy, so these three are sent as CSS with the value
// escaped: id "1a" goes out as "#\31 a", name "q" as [name="q"]. The other values are sent as
// given, so the caller must pass valid CSS or XPath.
json locator(By by, const std::string& value) {
  switch (by) {
    case By::css_selector: return {{"using", "css selector"}, {"value", value}};
    case By::xpath: return {{"using", "xpath"}, {"value", value}};
    case By::tag_name: return {{"using", "tag name"}, {"value", value}};
    case By::link_text: return {{"using", "link text"}, {"value", value}};
    case By::partial_link_text: return {{"using", "partial link text"}, {"value", value}};
    case By::id: return {{"using", "css selector"}, {"value", "#" + css_escape(value)}};
    case By::name: return {{"using", "css selector"}, {"value", "[name=\"" + css_escape(value) + "\"]"}};
    case By::class_name: return {{"using", "css selector"}, {"value", "." + css_escape(value)}};
  }
  throw std::invalid_argument("unknown locator strategy");
}

// Names the strategy the caller chose, for wait messages. It differs from locator's "using" for
// id, name and class name, which travel as CSS selectors.
const char* by_name(By by) {
  switch (by) {
    case By::css_selector: return "css selector";
    case By::xpath: return "xpath";
    case By::tag_name: return "tag name";
    case By::id: return "id";
    case By::name: return "name";
    case By::class_name: return "class name";
    case By::link_text: return "link text";
    case By::partial_link_text: return "partial link text";
  }
  return "?";
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "TWFu" is 24 bits and gives
// "Man"; "TWE=" is 18 bits, gives "Ma", and the 2 bits left over are dropped.
std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    // Padding carries no bits and line breaks may wrap the data, so both are skipped; any other
    // character outside the alphabet throws.
    if (c == '=' || c == '\n' || c == '\r') continue;
    int v = value(c);
    if (v < 0) throw WebDriverError("unknown error", "screenshot data is not base64");
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // buf is never cleared: the mask picks the current byte, and older bits that shift out at
      // the top were already emitted.
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// ---- connection -----------------------------------------------------------------------
struct Session::Conn {
  http::KeepAliveClient client;
  // Path part of the server URL, put before each command path, so a driver served under a prefix
  // works too.
  std::string base;
  // The URL as given, kept for the message when the connection fails.
  std::string server;
  // A stop ended the wait for a reply: chromedriver may still be carrying the command
  // out (a page that never loads) and answers nothing else of the session until then.
  bool abandoned = false;
  Conn(const http::Url& url, std::string server_url)
      : client(url.host, url.port), base(url.base_path), server(std::move(server_url)) {}

  // A stop request ends the wait for the reply (StopRequested) unless `stoppable` is off.
  json send(const char* method, const std::string& path, const json& body, double limit, bool stoppable = true) {
    std::string payload;
    // A null body means "no body". A POST still sends "{}", because WebDriver expects a JSON
    // object there; GET and DELETE send an empty payload.
    if (!body.is_null()) payload = body.dump();
    else if (std::string_view(method) == "POST") payload = "{}";
    http::Reply reply;
    try {
      reply = client.request(method, base + path, payload, limit, stoppable);
    } catch (const common::StopRequested&) {
      // Remembered beyond this call: quit reads the flag and then skips its own request.
      abandoned = true;
      throw;
    } catch (const http::ConnectionError& e) {
      // A lost connection to chromedriver is reported as the same type as a lost browser, so
      // callers handle both in one place.
      throw BrowserGoneError("disconnected", std::string("chromedriver at ") + server + " is gone: " + e.what());
    }
    // With exceptions turned off, text that is not JSON comes back as a discarded value, which the
    // next test catches.
    json parsed = json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      // An HTTP error without JSON still goes through raise_w3c, so that a gone marker in its text
      // yields BrowserGoneError.
      if (reply.status >= 400)
        raise_w3c("unknown error", "chromedriver answered HTTP " + std::to_string(reply.status) + ": " + reply.body);
      throw WebDriverError("unknown error", "chromedriver answered with no JSON: " + reply.body.substr(0, 200));
    }
    // A reply without "value" counts as null, the same as a command that returns nothing.
    json value = parsed.contains("value") ? std::move(parsed["value"]) : json();
    if (reply.status >= 400 || (value.is_object() && value.contains("error") && value["error"].is_string())) {
      // Missing parts have fallbacks: the code becomes "unknown error" and the message repeats the
      // code. That code has no table row, so the gone markers in the message decide the exception
      // type.
      std::string code = value.is_object() && value.contains("error") && value["error"].is_string()
                             ? value["error"].get<std::string>()
                             : "unknown error";
      std::string message = value.is_object() && value.contains("message") && value["message"].is_string()
                                ? value["message"].get<std::string>()
                                : code;
      raise_w3c(code, message);
    }
    return value;
  }
};

namespace {
std::unique_ptr<Session::Conn> make_conn(const std::string& server_url) {
  return std::make_unique<Session::Conn>(http::parse_url(server_url), server_url);
}
}  // namespace

// Attaches to a session that already exists and sends nothing, so a wrong id shows only at the
// first command. conn_ is built from server_url_ because the parameter has been moved from;
// server_url_ must therefore be declared before conn_.
Session::Session(std::string server_url, std::string session_id)
    : server_url_(std::move(server_url)), session_id_(std::move(session_id)), conn_(make_conn(server_url_)) {}

// Leaves conn_ empty; create uses it and fills in the members itself.
Session::Session() = default;
// Defined here, where Conn is a complete type and can be destroyed. It does not call quit, so the
// owner must do that to end the browser session.
Session::~Session() = default;

// The request goes through a bare Conn, since call needs a session id. The Session is built only
// after chromedriver has given one, so a failure leaves no half-made object behind.
std::unique_ptr<Session> Session::create(const std::string& server_url, const json& capabilities) {
  common::throw_if_stop_requested();
  auto conn = make_conn(server_url);
  // The single empty firstMatch entry adds no alternatives, so alwaysMatch alone says what is
  // asked for.
  json body = {{"capabilities", {{"alwaysMatch", capabilities}, {"firstMatch", json::array({json::object()})}}}};
  json value = conn->send("POST", endpoint(Ep::new_session).path, body, kCommandLimitSeconds);
  if (!value.is_object() || !value.contains("sessionId") || !value["sessionId"].is_string())
    throw SessionNotCreatedError("session not created", "chromedriver gave no session id: " + value.dump());
  std::unique_ptr<Session> s(new Session());
  s->server_url_ = server_url;
  s->session_id_ = value["sessionId"].get<std::string>();
  s->capabilities_ = value.contains("capabilities") ? value["capabilities"] : json::object();
  s->conn_ = std::move(conn);
  return s;
}

// Every command is a step boundary: once a stop was requested (common/interrupt.hpp)
// no further command reaches the browser. Ending the session (quit) still does.
json Session::call(int ep_index, const std::string& element, const std::string& name, const json& body) {
  common::throw_if_stop_requested();
  // conn_ is empty once quit has run. The error has the type and code that chromedriver's own
  // "invalid session id" leads to, so callers need one handler for both.
  if (!conn_) throw BrowserGoneError("invalid session id", "the session has ended");
  const Endpoint& e = endpoint(static_cast<Ep>(ep_index));
  return conn_->send(e.method, fill_path(e.path, session_id_, element, name), body, kCommandLimitSeconds);
}

// For commands outside the table. `path` is added after the session id as it stands, so it must
// start with "/" and already be encoded.
json Session::command(const std::string& method, const std::string& path, const json& body) {
  common::throw_if_stop_requested();
  if (!conn_) throw BrowserGoneError("invalid session id", "the session has ended");
  return conn_->send(method.c_str(), "/session/" + percent_encode(session_id_) + path, body, kCommandLimitSeconds);
}

// Passes the endpoint as an int, which call casts back, so that Ep can stay private to this
// source.
#define CALL(ep, ...) call(static_cast<int>(Ep::ep), __VA_ARGS__)

void Session::get(const std::string& url) { CALL(navigate, "", "", json{{"url", url}}); }
// An answer that is not text reads as an empty string here, as in the other string getters; a
// failed command throws instead.
std::string Session::current_url() {
  json v = CALL(current_url, "", "", nullptr);
  return v.is_string() ? v.get<std::string>() : std::string();
}
std::string Session::title() {
  json v = CALL(title, "", "", nullptr);
  return v.is_string() ? v.get<std::string>() : std::string();
}
std::string Session::page_source() {
  json v = CALL(page_source, "", "", nullptr);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The Element gets a pointer to this Session, so the Session must stay alive and at the same
// address while its elements are in use.
Element Session::element_from(const json& value) {
  if (!is_element(value)) throw WebDriverError("unknown error", "not an element reference: " + value.dump());
  return Element(this, value[kElementKey].get<std::string>());
}

// One entry that is no element reference makes the whole call throw; an answer that is no list
// gives an empty result.
std::vector<Element> Session::elements_from(const json& value) {
  std::vector<Element> out;
  if (value.is_array())
    for (const auto& v : value) out.push_back(element_from(v));
  return out;
}

Element Session::find_element(By by, const std::string& value) {
  return element_from(CALL(find_element, "", "", locator(by, value)));
}
std::vector<Element> Session::find_elements(By by, const std::string& value) {
  return elements_from(CALL(find_elements, "", "", locator(by, value)));
}

// `args` must be an array, even for one argument: anything else is replaced by an empty list and
// the script sees no arguments.
json Session::execute_script(const std::string& script, const json& args) {
  return CALL(execute_script, "", "", json{{"script", script}, {"args", args.is_array() ? args : json::array()}});
}

bool Session::is_element(const json& value) const {
  return value.is_object() && value.contains(kElementKey) && value[kElementKey].is_string();
}
Element Session::as_element(const json& value) { return element_from(value); }

void Session::hover_and_click(const Element& element) {
  // Move (taking as long as a hand would, so hover handlers see it), press, release.
  json move = {{"type", "pointerMove"}, {"duration", 250}, {"origin", element.to_json()}, {"x", 0}, {"y", 0}};
  // One mouse pointer performs the three steps in order within a single command. With an element
  // as origin, the offsets 0, 0 mean its centre, and the duration is in milliseconds.
  json actions = {{"actions",
                   json::array({{{"type", "pointer"},
                                 {"id", "mouse"},
                                 {"parameters", {{"pointerType", "mouse"}}},
                                 {"actions", json::array({move,
                                                          {{"type", "pointerDown"}, {"button", 0}},
                                                          {{"type", "pointerUp"}, {"button", 0}}})}}})}};
  CALL(perform_actions, "", "", actions);
}

std::string Session::screenshot_png() {
  json v = CALL(screenshot, "", "", nullptr);
  if (!v.is_string()) throw WebDriverError("unknown error", "screenshot answer is not text");
  return base64_decode(v.get<std::string>());
}

// The picture is fetched before the file is opened, so a failed capture leaves an earlier file at
// that path untouched.
void Session::save_screenshot(const std::filesystem::path& path) {
  std::string png = screenshot_png();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Closed before the check because buffered data may fail to reach the disk only when it is
  // flushed.
  out.close();
  if (!out) throw std::runtime_error("cannot write screenshot to " + path.string());
}

void Session::set_window_size(int width, int height) {
  CALL(set_window_rect, "", "", json{{"width", width}, {"height", height}});
}

std::string Session::window_handle() {
  json v = CALL(window_handle, "", "", nullptr);
  return v.is_string() ? v.get<std::string>() : std::string();
}
// Entries that are not strings are left out, and an answer that is no list gives an empty result.
std::vector<std::string> Session::window_handles() {
  std::vector<std::string> out;
  json v = CALL(window_handles, "", "", nullptr);
  if (v.is_array())
    for (const auto& h : v)
      if (h.is_string()) out.push_back(h.get<std::string>());
  return out;
}
void Session::switch_to_window(const std::string& handle) { CALL(switch_to_window, "", "", json{{"handle", handle}}); }

// Sends a DevTools command through chromedriver's vendor path; params that are no object are
// replaced by an empty one.
json Session::execute_cdp(const std::string& cmd, const json& params) {
  return CALL(cdp_execute, "", "", json{{"cmd", cmd}, {"params", params.is_object() ? params : json::object()}});
}

// Does not let a failed request out, and a second call returns at once. Whether chromedriver
// answered is kept in unanswered_ for the caller, who may then have to end the browser by other
// means.
void Session::quit() {
  if (!conn_) return;
  // After an abandoned command the request would only queue behind it.
  unanswered_ = conn_->abandoned;
  if (!unanswered_) {
    try {
      // Sent through conn_ directly, because call would throw once a stop was requested; with
      // stoppable off, that earlier request does not cut the wait short either.
      const Endpoint& e = endpoint(Ep::delete_session);
      conn_->send(e.method, fill_path(e.path, session_id_, "", ""), nullptr,
                  common::stop_requested() ? kQuitOnStopLimitSeconds : kQuitLimitSeconds, /*stoppable=*/false);
    } catch (const std::exception&) {
      // The browser may be gone already; ending is all that was asked.
      unanswered_ = true;
    } catch (const common::StopRequested&) {
      // A second stop request: the program ends the browser by signal.
      unanswered_ = true;
    }
  }
  // Dropping the connection is what marks the session as ended, for ended, call and command alike,
  // so it happens on every path through here.
  conn_.reset();
}

bool Session::ended() const { return !conn_; }

// Meaningful only before quit, which drops the connection and the flag with it; afterwards
// quit_unanswered carries the outcome.
bool Session::command_abandoned() const { return conn_ && conn_->abandoned; }

// After quit, true when the request was skipped because of an abandoned command or when it failed.
bool Session::quit_unanswered() const { return unanswered_; }

// ---- explicit waits -------------------------------------------------------------------
namespace {
constexpr double kPollSeconds = 0.5;

// `attempt` returns an optional, and an empty one means "not yet". A missing or stale element
// counts as "not yet" too; any other exception ends the wait at once.
template <class F>
auto poll_until(double timeout, const std::string& what, F&& attempt) ->
    typename std::invoke_result_t<F&>::value_type {
  auto& c = common::clock();
  // Monotonic time keeps the wait right when the system clock is changed.
  const double deadline = c.monotonic() + timeout;
  for (;;) {
    try {
      if (auto found = attempt()) return std::move(*found);
    } catch (const NoSuchElementError&) {
    } catch (const StaleElementReferenceError&) {
    }
    // Tested after the attempt, so even a timeout of 0 tries once. With quick attempts, a timeout
    // of 1 s tries at about 0, 0.5 and 1 s and then throws. A slow attempt is not cut off and can
    // overrun the limit.
    if (c.monotonic() >= deadline) break;
    c.sleep(kPollSeconds);
  }
  std::ostringstream msg;
  msg << "timed out after " << timeout << " s waiting for " << what;
  throw TimeoutError("timeout", msg.str());
}

// Builds texts such as: an element to be present (id "ok").
std::string describe(const char* condition, By by, const std::string& value) {
  return std::string(condition) + " (" + by_name(by) + " \"" + value + "\")";
}
}  // namespace

// Needs no test of its own: find_element throws NoSuchElementError while nothing matches, and
// poll_until takes that as a reason to try again.
Element Session::wait_for_present(By by, const std::string& value, double timeout) {
  return poll_until(timeout, describe("an element to be present", by, value),
                    [&]() -> std::optional<Element> { return find_element(by, value); });
}

std::vector<Element> Session::wait_for_all_present(By by, const std::string& value, double timeout) {
  return poll_until(timeout, describe("elements to be present", by, value),
                    [&]() -> std::optional<std::vector<Element>> {
                      // Unlike find_element, a search for many answers with an empty list and does
                      // not throw, so emptiness has to be turned into "not yet" here.
                      auto found = find_elements(by, value);
                      if (found.empty()) return std::nullopt;
                      return found;
                    });
}

Element Session::wait_for_clickable(By by, const std::string& value, double timeout) {
  return poll_until(timeout, describe("an element to be clickable", by, value),
                    [&]() -> std::optional<Element> {
                      // Found afresh on each attempt: if the page redraws between these commands,
                      // the stale reference is dropped and the next round gets the new element.
                      Element e = find_element(by, value);
                      // Shown and enabled is all that is tested; an element covered by another
                      // passes, and clicking it can still raise ElementClickInterceptedError.
                      if (e.is_displayed() && e.is_enabled()) return e;
                      return std::nullopt;
                    });
}

// ---- elements -------------------------------------------------------------------------
namespace {
// An Element without a session throws here, so the methods below need no null check.
Session& owner(const Element& e) {
  if (!e.session()) throw WebDriverError("unknown error", "element has no session");
  return *e.session();
}
}  // namespace

// Like CALL, with this element's id filled in and the command sent through its own session.
#define ECALL(ep, ...) owner(*this).call(static_cast<int>(Ep::ep), id_, __VA_ARGS__)

std::string Element::text() const {
  json v = ECALL(element_text, "", nullptr);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Runs a page script, where get_dom_attribute asks chromedriver's attribute endpoint. In both,
// null becomes nullopt, which keeps a missing attribute apart from an empty one, and a value that
// is not text is given as JSON, such as "true".
std::optional<std::string> Element::get_attribute(const std::string& name) const {
  json v = owner(*this).execute_script(js::get_attribute, json::array({to_json(), name}));
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::optional<std::string> Element::get_dom_attribute(const std::string& name) const {
  json v = ECALL(element_attribute, name, nullptr);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Returned as raw JSON, since a property may be a number, a boolean, an object or null.
json Element::get_property(const std::string& name) const { return ECALL(element_property, name, nullptr); }

// An answer that is not a boolean counts as false, so wait_for_clickable goes on waiting.
bool Element::is_displayed() const {
  json v = ECALL(element_displayed, "", nullptr);
  return v.is_boolean() && v.get<bool>();
}
bool Element::is_enabled() const {
  json v = ECALL(element_enabled, "", nullptr);
  return v.is_boolean() && v.get<bool>();
}
std::string Element::tag_name() const {
  json v = ECALL(element_tag_name, "", nullptr);
  return v.is_string() ? v.get<std::string>() : std::string();
}
void Element::click() const { ECALL(element_click, "", json::object()); }
void Element::clear() const { ECALL(element_clear, "", json::object()); }
void Element::send_keys(const std::string& text) const { ECALL(element_send_keys, "", json{{"text", text}}); }

// Searches below this element, but an XPath that starts with "//" still covers the whole document;
// start it with ".//" to stay inside.
Element Element::find_element(By by, const std::string& value) const {
  return owner(*this).element_from(ECALL(find_from_element, "", locator(by, value)));
}
std::vector<Element> Element::find_elements(By by, const std::string& value) const {
  return owner(*this).elements_from(ECALL(find_all_from_element, "", locator(by, value)));
}

// The reference form that is_element recognises, so an Element can be passed as a script argument
// and one returned by a script can be read back.
json Element::to_json() const { return json{{kElementKey, id_}}; }

}  // namespace vellumgrid::common::browser
