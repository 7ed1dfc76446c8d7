/*
 * Drives one browser session for the process and reports the outcome of snapshots, commands and
 * screenshots as JSON, driver errors included. The awaitable functions hand a job to the browser
 * worker; the job fetches the session there, starting the browser if needed, and then does the
 * blocking work. A click takes a reference from an earlier snapshot and looks it up as an
 * attribute in the page. The reference counter and the browser manager are shared by the whole
 * process.
 */
#include "common/browser/agent_browser.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>

#include "common/async.hpp"
#include "common/browser/js.hpp"
#include "common/browser/manager.hpp"
#include "common/browser/opened.hpp"
#include "common/browser/webdriver.hpp"
#include "common/config.hpp"
#include "common/text.hpp"

namespace vellumgrid::common::browser {

namespace {

// Reference numbers are never reused within the process, so a reference from an earlier
// page cannot hit an element of a later one.
std::atomic<long long> next_ref{1};

// Keeps two managers apart: `injected` is borrowed and is never shut down here, while `own` is
// created on demand under `mu` and shut down by the destructor. Exceptions are swallowed there
// because one leaving a destructor would terminate the process.
struct Holder {
  std::atomic<BrowserManager*> injected{nullptr};
  std::mutex mu;
  std::unique_ptr<BrowserManager> own;
  ~Holder() {
    if (own) {
      try {
        own->shutdown();
      } catch (...) {
      }
    }
  }
};

// A function-local static, so it is built on first use, and its destructor ends the process's own
// browser at normal exit.
Holder& holder() {
  static Holder h;
  return h;
}

json failure(const std::string& error) { return {{"success", false}, {"output", ""}, {"error", error}}; }

// The first line of a driver message: chromedriver appends session details below it.
std::string first_line(const std::string& text) {
  const auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

// Whole numbers print without a fraction: 30.0 gives "30", 2.5 gives "2.5".
std::string seconds_text(double seconds) {
  char buf[32];
  if (seconds == std::floor(seconds)) std::snprintf(buf, sizeof buf, "%.0f", seconds);
  else std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

// Gives the session's script and page-load limits `timeout` for one command, then puts
// the W3C defaults back.
class CommandLimits {
public:
  CommandLimits(Session& session, double timeout) : session_(session) {
    // WebDriver takes whole milliseconds: 2.5 becomes 2500, and a negative timeout becomes 0.
    const auto ms = static_cast<long long>(std::max(0.0, timeout) * 1000);
    session_.command("POST", "/timeouts", {{"script", ms}, {"pageLoad", ms}});
  }
  // May run while another exception is unwinding, or after the session has died, so a failed reset
  // is dropped and the command's own outcome stands.
  ~CommandLimits() {
    try {
      session_.command("POST", "/timeouts", {{"script", 30000}, {"pageLoad", 300000}});
    } catch (...) {
    }
  }
  // A copy would put the defaults back early, while the command still runs.
  CommandLimits(const CommandLimits&) = delete;
  CommandLimits& operator=(const CommandLimits&) = delete;

private:
  Session& session_;
};

// An eval script is an expression; trailing semicolons would end the return statement.
std::string as_return_statement(const std::string& script) {
  std::string body = script;
  while (!body.empty() && (body.back() == ';' || std::isspace(static_cast<unsigned char>(body.back()))))
    body.pop_back();
  // The line breaks keep a trailing // comment in the script from swallowing the closing
  // parenthesis. "1 + 1; " becomes "return (", "1 + 1", ");" on three lines.
  return "return (\n" + body + "\n);";
}

std::string output_of(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return py_dumps(value);
}

// The reference is pasted into a quoted CSS selector, so the whole text must be "e" and 1 to 18
// digits; no quote or bracket can get through.
bool is_ref(const std::string& ref) {
  static const std::regex pattern("e[0-9]{1,18}");
  return std::regex_match(ref, pattern);
}

json click_ref(Session& session, const std::string& ref) {
  if (!is_ref(ref)) return failure("Not an element reference: " + py_dumps(json(ref)));
  const auto found = session.find_elements(By::css_selector, "[data-vg-ref=\"" + ref + "\"]");
  // Checked before marking, so a stale reference fails without touching the page's marks.
  if (found.empty()) return failure("No element " + ref + " on the page (take a new snapshot)");
  // What the click opens is told from what was shown before it (opened.hpp).
  mark_shown(session, click_mark(ref));
  found.front().click();
  return {{"success", true}, {"output", ""}, {"error", nullptr}};
}

}  // namespace

BrowserManager& agent_browser_manager() {
  auto& h = holder();
  if (auto* m = h.injected.load()) return *m;
  // The lock covers only the creation of the own manager. Nothing replaces it afterwards, so the
  // returned reference holds until process exit.
  std::lock_guard lock(h.mu);
  if (!h.own) h.own = std::make_unique<BrowserManager>();
  return *h.own;
}

Session& agent_browser_session() {
  auto& h = holder();
  // An injected manager is used as it is: with no live session this throws rather than starting a
  // browser on it.
  if (auto* m = h.injected.load()) {
    if (auto* s = m->session(); s && !s->ended()) return *s;
    throw BrowserError("The test browser is not running");
  }
  BrowserManager& manager = agent_browser_manager();
  // Reuses the running browser; one that went away is replaced.
  return manager.initialize("agent-browser", config().BROWSER_PROFILE_DIR);
}

void set_agent_browser_manager(BrowserManager* manager) { holder().injected.store(manager); }

json take_snapshot_now(Session& session) {
  try {
    // The script gets the first free number and reports in "next" where the following snapshot may
    // start.
    json r = session.execute_script(js::snapshot, json::array({next_ref.load(), MENU_MARK}));
    if (!r.is_object() || !r.contains("elements") || !r["elements"].is_array())
      return {{"error", "The page gave no snapshot"}, {"elements", json::array()}};
    if (r.contains("next") && r["next"].is_number_integer()) {
      const long long next = r["next"].get<long long>();
      long long current = next_ref.load();
      // Raises the counter but never lowers it: with 12 stored and next 20 it becomes 20. A failed
      // exchange reloads `current`, so if another thread has already stored 25, the loop ends and
      // 25 stays.
      while (next > current && !next_ref.compare_exchange_weak(current, next)) {
      }
    }
    return {{"url", r.value("url", "")}, {"title", r.value("title", "")}, {"elements", r["elements"]}};
  } catch (const std::exception& e) {
    return {{"error", "Snapshot failed: " + first_line(e.what())}, {"elements", json::array()}};
  }
}

json run_agent_browser_now(Session& session, const std::vector<std::string>& command, double timeout) {
  if (command.size() != 2) return failure("A command is two texts: \"click\" and a reference, or \"eval\" and a script");
  const std::string& verb = command[0];
  if (verb != "click" && verb != "eval") return failure("Unknown command: " + py_dumps(json(verb)));
  try {
    // Inside the try, so a failure to set the limits is also returned as a result. The destructor
    // restores the defaults before either handler below runs.
    CommandLimits limits(session, timeout);
    if (verb == "click") return click_ref(session, command[1]);
    json value = session.execute_script(as_return_statement(command[1]));
    return {{"success", true}, {"output", output_of(value)}, {"error", nullptr}};
  } catch (const TimeoutError&) {
    return failure(verb + " timed out after " + seconds_text(timeout) + " seconds");
  } catch (const std::exception& e) {
    return failure(first_line(e.what()));
  }
}

// The command is moved into the job, which therefore owns its texts while the worker runs.
// Fetching the session may start a browser and block, so it happens in the job too, and its errors
// become a failure result.
boost::asio::awaitable<json> run_agent_browser(std::vector<std::string> command, double timeout) {
  auto job = [command = std::move(command), timeout]() -> json {
    try {
      return run_agent_browser_now(agent_browser_session(), command, timeout);
    } catch (const std::exception& e) {
      return failure(first_line(e.what()));
    }
  };
  co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<json> take_snapshot() {
  auto job = []() -> json {
    try {
      return take_snapshot_now(agent_browser_session());
    } catch (const std::exception& e) {
      return {{"error", "Snapshot failed: " + first_line(e.what())}, {"elements", json::array()}};
    }
  };
  co_return co_await run_blocking(std::move(job));
}

std::string snapshot_text(const json& snapshot) {
  std::string out;
  if (!snapshot.is_object()) return out;
  const auto it = snapshot.find("elements");
  if (it == snapshot.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // Elements without a text reference are left out, since nothing could click them; a missing
    // role reads "generic" and a missing name is empty.
    if (!e.is_object()) continue;
    const json ref = e.value("ref", json());
    if (!ref.is_string()) continue;
    const json role = e.value("role", json("generic"));
    const json name = e.value("name", json(""));
    out += "- " + (role.is_string() ? role.get<std::string>() : std::string("generic")) + " " +
           js_literal(name.is_string() ? name.get<std::string>() : std::string()) + " [ref=" +
           ref.get<std::string>() + "]\n";
  }
  return out;
}

// Reads back what snapshot_text writes. Decoding the quoted part as JSON lets a label with quotes
// match: the line - button "Say \"hi\"" [ref=e7] gives e7 for the label Say "hi".
std::optional<std::string> find_ref_by_text(std::string_view text, std::string_view label) {
  const std::string wanted = py_strip(label);
  if (wanted.empty()) return std::nullopt;
  // "- role "name" [ref=eN]": the name is a JSON string, so quotes inside it are escaped.
  static const std::regex line_pattern(R"(^- \S+ (".*") \[ref=(e[0-9]+)\]$)");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    const std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // After a last line without a line break, `pos` goes one past the end, which stops the loop.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::smatch m;
    if (!std::regex_match(line, m, line_pattern)) continue;
    const auto name = try_parse_json(m[1].str());
    if (name && name->is_string() && name->get<std::string>() == wanted) return m[2].str();
  }
  return std::nullopt;
}

boost::asio::awaitable<json> capture_screenshot(std::string path) {
  auto job = [path = std::move(path)]() -> json {
    try {
      // Called for its effect: it makes sure a browser is running, or throws, before the manager
      // is asked for the picture.
      agent_browser_session();
      agent_browser_manager().capture_screenshot(path);
      return {{"path", path}};
    } catch (const std::exception& e) {
      return {{"error", "Screenshot failed: " + first_line(e.what())}};
    }
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace vellumgrid::common::browser
