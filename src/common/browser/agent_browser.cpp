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
#include "common/browser/manager.hpp"
#include "common/browser/table_columns.hpp"
#include "common/browser/webdriver.hpp"
#include "common/browser/whole_text.hpp"
#include "common/config.hpp"
#include "common/text.hpp"

namespace vellumgrid::common::browser {

namespace {

// Lists the visible interactive elements and table rows in document order, giving each
// element without a reference the next one from arguments[0]. The attribute keeps the
// reference with its element across snapshots; a reference seen twice (a cloned node)
// is replaced, so one snapshot never lists a reference twice.
constexpr const char* kSnapshotHead = R"JS(
let next = arguments[0];
const SELECTOR = [
  'a[href]', 'button', 'input:not([type="hidden"])', 'select', 'textarea', 'summary',
  '[role="button"]', '[role="link"]', '[role="menuitem"]', '[role="menuitemcheckbox"]',
  '[role="menuitemradio"]', '[role="option"]', '[role="combobox"]', '[role="tab"]',
  '[role="checkbox"]', '[role="radio"]', '[role="switch"]', '[role="textbox"]',
  '[role="searchbox"]', '[tabindex]:not([tabindex="-1"])', '[contenteditable="true"]',
  '[contenteditable=""]', 'tr', '[role="row"]'].join(', ');
const collapse = (s) => String(s || '').replace(/\s+/g, ' ').trim();
// Shown as the one reader of shown text decides (shown_text.hpp).
const visible = (el) => reader.shown(el);
// The innermost open layer an element lies in: a menu, a listbox or a dialog.
const LAYERS = '[role="menu"], [role="listbox"], [data-radix-popper-content-wrapper], ' +
               '[role="dialog"], [role="alertdialog"], dialog';
const layerOf = (el) => {
  const layer = el.parentElement && el.parentElement.closest(LAYERS);
  if (!layer) return null;
  const role = (layer.getAttribute('role') || '').toLowerCase();
  if (role === 'listbox') return 'listbox';
  if (role === 'dialog' || role === 'alertdialog' || layer.localName === 'dialog') return 'dialog';
  return 'menu';
};
const IMPLICIT = { A: 'link', BUTTON: 'button', SELECT: 'combobox', TEXTAREA: 'textbox',
                   SUMMARY: 'button', TR: 'row' };
const INPUT_ROLES = { button: 'button', submit: 'button', reset: 'button', image: 'button',
                      checkbox: 'checkbox', radio: 'radio', search: 'searchbox', range: 'slider' };
const roleOf = (el) => {
  const explicit = collapse(el.getAttribute('role')).split(' ')[0];
  if (explicit) return explicit.toLowerCase();
  if (el.tagName === 'INPUT') return INPUT_ROLES[(el.getAttribute('type') || '').toLowerCase()] || 'textbox';
  return IMPLICIT[el.tagName] || 'generic';
};
const nameOf = (el) => {
  let text = '';
  if (el.tagName === 'INPUT') {
    const type = (el.getAttribute('type') || '').toLowerCase();
    if (type === 'button' || type === 'submit' || type === 'reset') text = el.value;
  } else if (el.tagName === 'SELECT') {
    const option = el.selectedOptions && el.selectedOptions[0];
    text = option ? option.textContent : '';
  } else if (el.tagName !== 'TEXTAREA') {
    text = reader.line(el);
  }
  text = collapse(text);
  if (text) return text;
  for (const attr of ['aria-label', 'placeholder', 'title', 'alt']) {
    const value = collapse(el.getAttribute(attr));
    if (value) return value;
  }
  return '';
};
const wholeOf = wholeTextOf(reader);
const columnsOf = )JS";
constexpr const char* kSnapshotTail = R"JS(;
const seen = new Set();
const elements = [];
for (const el of document.querySelectorAll(SELECTOR)) {
  if (!visible(el)) continue;
  let ref = el.getAttribute('data-vg-ref');
  if (!ref || !/^e[0-9]+$/.test(ref) || seen.has(ref)) {
    ref = 'e' + next;
    next += 1;
    el.setAttribute('data-vg-ref', ref);
  }
  seen.add(ref);
  const entry = { ref: ref, role: roleOf(el), name: nameOf(el) };
  if (el.parentElement && el.parentElement.closest('tr, [role="row"]')) entry.in_row = true;
  const layer = layerOf(el);
  if (layer) entry.layer = layer;
  if (entry.role === 'row') {
    // A row read as a person sees it, a cut address whole where the page keeps it so.
    entry.name = wholeOf(el);
    const columns = columnsOf(el, wholeOf);
    entry.cells = columns.cells;
    entry.headers = columns.headers;
    if (!columns.item) entry.item = false;
  }
  elements.push(entry);
}
return { url: location.href, title: document.title, elements: elements, next: next };
)JS";

const std::string& snapshot_script() {
  static const std::string script = reading_prelude() + kSnapshotHead + TABLE_COLUMNS_JS + kSnapshotTail;
  return script;
}

// Reference numbers are never reused within the process, so a reference from an earlier
// page cannot hit an element of a later one.
std::atomic<long long> next_ref{1};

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
    const auto ms = static_cast<long long>(std::max(0.0, timeout) * 1000);
    session_.command("POST", "/timeouts", {{"script", ms}, {"pageLoad", ms}});
  }
  ~CommandLimits() {
    try {
      session_.command("POST", "/timeouts", {{"script", 30000}, {"pageLoad", 300000}});
    } catch (...) {
    }
  }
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
  return "return (\n" + body + "\n);";
}

std::string output_of(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return py_dumps(value);
}

bool is_ref(const std::string& ref) {
  static const std::regex pattern("e[0-9]{1,18}");
  return std::regex_match(ref, pattern);
}

json click_ref(Session& session, const std::string& ref) {
  if (!is_ref(ref)) return failure("Not an element reference: " + py_dumps(json(ref)));
  const auto found = session.find_elements(By::css_selector, "[data-vg-ref=\"" + ref + "\"]");
  if (found.empty()) return failure("No element " + ref + " on the page (take a new snapshot)");
  found.front().click();
  return {{"success", true}, {"output", ""}, {"error", nullptr}};
}

}  // namespace

BrowserManager& agent_browser_manager() {
  auto& h = holder();
  if (auto* m = h.injected.load()) return *m;
  std::lock_guard lock(h.mu);
  if (!h.own) h.own = std::make_unique<BrowserManager>();
  return *h.own;
}

Session& agent_browser_session() {
  auto& h = holder();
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
    json r = session.execute_script(snapshot_script(), json::array({next_ref.load()}));
    if (!r.is_object() || !r.contains("elements") || !r["elements"].is_array())
      return {{"error", "The page gave no snapshot"}, {"elements", json::array()}};
    if (r.contains("next") && r["next"].is_number_integer()) {
      const long long next = r["next"].get<long long>();
      long long current = next_ref.load();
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

std::optional<std::string> find_ref_by_text(std::string_view text, std::string_view label) {
  const std::string wanted = py_strip(label);
  if (wanted.empty()) return std::nullopt;
  // "- role "name" [ref=eN]": the name is a JSON string, so quotes inside it are escaped.
  static const std::regex line_pattern(R"(^- \S+ (".*") \[ref=(e[0-9]+)\]$)");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    const std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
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
