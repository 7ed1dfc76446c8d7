#include "sync/csvpush.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <idn2.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/browser/shown_text.hpp"
#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/interrupt.hpp"
#include "common/printer.hpp"
#include "common/text.hpp"

namespace vellumgrid::sync {

namespace {

using common::print_line;
using common::browser::By;
using common::browser::Element;
using common::browser::NoSuchElementError;
using common::browser::Session;
using common::browser::StaleElementReferenceError;
using common::browser::TimeoutError;
using common::browser::WebDriverError;

constexpr const char* kSyncAppUrlVar = "VELLUMGRID_SYNC_APP_URL";

constexpr const char* kConnectionsTextXpath = "//*[contains(text(),'Connections')]";
constexpr const char* kConnectionsLinkXpath =
    "//a[contains(.,'Connections')] | //button[contains(.,'Connections')] | "
    "//*[contains(text(),'Connections')]";
constexpr const char* kSearchBarXpath =
    "//input[contains(@placeholder,'Search connections')] | //input[contains(@placeholder,'Search')]";
constexpr const char* kConnectedXpath = "//*[contains(text(),'Connected')]";
constexpr const char* kUpdateCsvXpath =
    "//*[contains(text(),'Update with new CSV file')] | //*[contains(text(),'Update with new CSV')]";

// The connection row: each prefix is completed by the name literal and ")]"; every
// element any of them finds is a candidate.
constexpr const char* kRowXpathPrefixes[] = {
    "//*[contains(@href,'/connections') and contains(translate(normalize-space(.), "
    "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), ",
    "//*[contains(@class,'authorized') or contains(@class,'connection')][contains(translate(normalize-space(.), "
    "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), ",
    "//*[contains(translate(normalize-space(text()), "
    "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'), ",
};

constexpr const char* kMenuAriaCss = "button[aria-label=\"More object options\"]";
constexpr const char* kMenuTestIdCss = "button[data-testid=\"icon-button\"][aria-haspopup=\"menu\"]";
constexpr const char* kMenuScript =
    "return (function () {"
    "  var b = document.querySelector('button[aria-label=\"More object options\"]');"
    "  if (b) { b.click(); return 'clicked_aria'; }"
    "  b = document.querySelector('button[data-testid=\"icon-button\"][aria-haspopup=\"menu\"]');"
    "  if (b) { b.click(); return 'clicked_testid'; }"
    "  return 'not_found';"
    "})();";

constexpr const char* kFileInputCss = "input[type=\"file\"]";
constexpr const char* kFileProbeScript =
    "return document.querySelector('input[type=\"file\"]') ? 'found' : 'not_found';";
constexpr const char* kSaveButtonXpath = "//button[contains(.,'Save')]";

// Page-script pieces shared by the row choice and the status watch. They read the page
// through the shared reader (`reader` in scope) and take the app's name in `name`
// (trimmed, lower-cased).
//
// The connection's row is the smallest element that holds the app's name and no other
// connection: it grows from the element that names the app for as long as its parent
// holds no other element naming the app, repeats no item of the row's own shape (the
// next <li>, the next card), and holds no other connection's link or class and no part
// of the page around a list (a heading, the search box, the navigation). A candidate
// that holds other candidates is thus a list, never the row. The row named exactly so
// wins; without one, a row whose name is the app's followed by a separator and details
// ("Calendly · CSV"); a look-alike ("Calendly Sandbox") is never the row, and two that
// could each be it are none.
//
// A status is a shown element whose shown text reads, letter case aside, "Connected" or
// "Syncing": after a label or glyph ("Status: Connected", "● Connected"), alone or
// followed by a glyph or separator and details ("Connected ✓", "Connected · Last synced
// 3 min ago"), "Syncing" also by its progress ("Syncing 3 of 10", "Syncing 45%"); never
// the word inside a phrase ("Connected apps", "Not connected", "Disconnected").
constexpr const char* kConnectionJs = R"JS(
const low = (s) => String(s || '').replace(/\s+/g, ' ').trim().toLowerCase();
const ownText = (e) => {
  let s = '';
  for (let n = e.firstChild; n; n = n.nextSibling) if (n.nodeType === 3) s += n.nodeValue;
  return s;
};
// Inside `outer` as the page is drawn, open shadow roots included.
const within = (outer, e) => {
  for (let n = e; n; n = n.parentNode || n.host) if (n === outer) return true;
  return false;
};
const STATUS = /^(?:\p{L}[\p{L} ]{0,30}:\s*)?[^\p{L}\p{N}\s]*\s*(connected|syncing)(?:\s*[^\p{L}\p{N}\s'\u2019][\s\S]*)?$/iu;
const PROGRESS = /^(?:\p{L}[\p{L} ]{0,30}:\s*)?[^\p{L}\p{N}\s]*\s*syncing\s+\p{N}[\s\S]*$/iu;
const statusWord = (text) => {
  const t = String(text || '').replace(/\s+/g, ' ').trim();
  const m = STATUS.exec(t);
  if (m) return m[1].toLowerCase();
  return PROGRESS.test(t) ? 'syncing' : null;
};
const NO_ERRORS = /\b(?:no|0|zero|without)\s+(?:errors?|failures?)\b/gi;
const isError = (text) => /error|fail/i.test(String(text || '').replace(NO_ERRORS, ''));
const isStatus = (e) => /connected|syncing/i.test(ownText(e)) && reader.shown(e) && statusWord(reader.line(e)) !== null;

const rowShaped = (e) => {
  const href = e.getAttribute('href') || '', cls = e.getAttribute('class') || '';
  return href.indexOf('/connections') >= 0 || cls.indexOf('authorized') >= 0 || cls.indexOf('connection') >= 0;
};
const PAGE_PARTS = /^(h[1-6]|input|select|textarea|nav|header|footer|form)$/;
const pagePart = (e) => PAGE_PARTS.test(e.localName) ||
  /^(heading|search|searchbox|navigation|banner)$/.test(e.getAttribute('role') || '');
const heading = (e) => /^h[1-6]$/.test(e.localName) || e.getAttribute('role') === 'heading';
const sameShape = (a, b) => a.localName === b.localName && (a.getAttribute('class') || '') === (b.getAttribute('class') || '');
// An item that names something (hidden ones too: a list filtered by the search is a list).
const namesSomething = (e) => { const t = low(e.textContent); return /\p{L}/u.test(t) && !statusWord(t); };
const rowOf = (n, named) => {
  let row = n;
  for (let p = row.parentElement; p && p !== document.body && p !== document.documentElement; p = row.parentElement) {
    if (named.some((o) => o !== n && p.contains(o))) break;
    if (Array.prototype.some.call(p.children, (s) => s !== row && sameShape(s, row) && namesSomething(s))) break;
    let part = false;
    for (const e of p.getElementsByTagName('*')) {
      if (row.contains(e) || e.contains(row)) continue;
      if (rowShaped(e) || pagePart(e)) { part = true; break; }
    }
    if (part) break;
    row = p;
  }
  return row;
};
// The name an element shows: its own text when its other children are statuses or
// icons, else all it shows.
const nameText = (x) => {
  const more = Array.prototype.some.call(x.children, (c) => {
    if (!reader.shown(c)) return false;
    const t = reader.line(c);
    return /\p{L}/u.test(t) && !statusWord(t);
  });
  return low(more ? reader.line(x) : ownText(x));
};
const SEPARATED = /^\s*[^\p{L}\p{N}\s'\u2019]/u;
const CLICKABLE = 'a[href], button, [role="link"], [role="button"]';
// The shown elements the row expression finds, in document order.
const candidatesOf = (xpath) => {
  const found = document.evaluate(xpath, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  const cands = [];
  for (let i = 0; i < found.snapshotLength; i++) {
    const e = found.snapshotItem(i);
    if (e.nodeType === 1 && reader.shown(e)) cands.push(e);
  }
  return cands;
};
// { row, target (what to click), ambiguous (texts) }
const rowChoice = (xpath) => {
  const cands = candidatesOf(xpath);
  const inner = cands.filter((e) => !cands.some((o) => o !== e && e.contains(o)));
  const rows = inner.map((n) => ({ row: rowOf(n, inner), name: n }));
  const exact = rows.filter((r) => {
    for (let x = r.name; x; x = x.parentElement) {
      if (nameText(x) === name) return true;
      if (x === r.row) break;
    }
    return false;
  });
  const named = rows.filter((r) => {
    const t = nameText(r.name);
    return t.startsWith(name) && SEPARATED.test(t.slice(name.length));
  });
  const pick = exact.length ? exact : named.length ? named : rows.length > 1 ? rows : [];
  if (pick.length !== 1) return { row: null, target: null, ambiguous: pick.map((r) => reader.line(r.row)) };
  const r = pick[0];
  const link = r.row.matches(CLICKABLE) ? r.row : r.name.closest(CLICKABLE);
  return { row: r.row, target: link && r.row.contains(link) ? link : r.name, ambiguous: [] };
};
)JS";

// Records every reading of the connection's status, and every error the page shows, in
// window.__vgStatusWatch.log, so a state that lasts a moment between two polls is not
// missed. Arguments: the row expression of the connection, its name, the row element
// that was clicked (or null), and the token of this upload.
//
// The status is looked for inside the row, then in the panels the row controls
// (aria-controls), then after the row as the page is drawn, up to the next heading or
// the next connection; with no row of the app on the page, or several, none is read.
// The element found is watched until it leaves the document, is hidden while another
// status shows, or a status closer to the row shows (a page still being built may show
// another row's status first). Open shadow roots are searched and observed.
//
// Each log entry is [kind, text]: "syncing", "connected", "failed" (the status holds
// "error" or "fail"), "none" when no status shows (none found, hidden, a placeholder
// such as "Loading…" or nothing), or "error": an error that came into view in a dialog
// or an alert (role="alert", aria-live).
constexpr const char* kStatusWatchBody = R"JS(
  if (window.top !== window) return null;
  const OPTIONS = { subtree: true, childList: true, characterData: true, attributes: true };
  const ALERTS = '[role="alert"], [role="alertdialog"], [aria-live="assertive"], [aria-live="polite"]';
  const DIALOGS = '[role="dialog"], [role="alertdialog"], dialog, [aria-modal="true"], [popover]';
  function findRow() { return rowXpath ? rowChoice(rowXpath).row : null; }
  // The innermost status at order[i] or inside it.
  function innermost(order, i) {
    for (let j = i + 1; j < order.length && within(order[i], order[j]); j++)
      if (isStatus(order[j])) return innermost(order, j);
    return order[i];
  }
  function firstIn(order, box) {
    for (let i = 0; i < order.length; i++)
      if (within(box, order[i]) && isStatus(order[i])) return innermost(order, i);
    return null;
  }
  function after(order, row) {
    let i = order.indexOf(row);
    if (i < 0) return null;
    while (i + 1 < order.length && within(row, order[i + 1])) i++;
    for (i++; i < order.length; i++) {
      const e = order[i];
      if (isStatus(e)) return innermost(order, i);
      if (heading(e) || (e.localName === 'a' && (e.getAttribute('href') || '').indexOf('/connections') >= 0) ||
          w.others.indexOf(e) >= 0 || (e.parentElement === row.parentElement && sameShape(e, row))) return null;
    }
    return null;
  }
  function locate() {
    if (!w.row || !reader.shown(w.row)) w.row = findRow();
    const row = w.row;
    if (!row) return null;
    // What else names the app (look-alikes) ends the search after the row.
    if (w.othersOf !== row) {
      w.othersOf = row;
      w.others = rowXpath ? candidatesOf(rowXpath).filter((e) => !row.contains(e) && !e.contains(row)) : [];
    }
    const order = reader.all(document, '*');
    let el = firstIn(order, row);
    if (el) return [el, 0];
    const holders = [row].concat(Array.from(row.querySelectorAll('[aria-controls]')));
    const outer = row.parentElement && row.parentElement.closest('[aria-controls]');
    if (outer) holders.push(outer);
    for (const h of holders) {
      for (const id of (h.getAttribute('aria-controls') || '').split(/\s+/)) {
        const panel = id && document.getElementById(id);
        if (panel && (el = firstIn(order, panel))) return [el, 1];
      }
    }
    el = after(order, row);
    return el && [el, 2];
  }
  function kind(t) {
    if (isError(t)) return 'failed';
    return statusWord(t) || 'none';
  }
  // Errors in view: an alert's whole text; in a dialog, the element that holds the words.
  function errorsShown() {
    const out = [], seen = [];
    const note = (e, t) => { if (t && isError(t) && out.indexOf(t) < 0) out.push(t); seen.push(e); };
    for (const a of reader.all(document, ALERTS))
      if (!seen.some((s) => within(s, a)) && reader.shown(a)) note(a, reader.line(a));
    for (const d of reader.all(document, DIALOGS)) {
      if (!reader.shown(d)) continue;
      for (const e of [d].concat(reader.all(d, '*')))
        if (!seen.some((s) => within(s, e)) && isError(ownText(e)) && reader.shown(e)) note(e, reader.line(e));
    }
    return out;
  }
  const old = window.__vgStatusWatch;
  if (old && old.observer) old.observer.disconnect();
  const w = { token: token, id: token + ':' + Math.random(), row: given, el: null, rank: 9, log: [],
              others: [], othersOf: null, errs: [], last: null, roots: new WeakSet() };
  w.note = function () {
    for (const e of reader.all(document, '*'))
      if (e.shadowRoot && !w.roots.has(e.shadowRoot)) { w.roots.add(e.shadowRoot); w.observer.observe(e.shadowRoot, OPTIONS); }
    // Errors first: one that shows with "Connected" fails the upload all the same.
    const errs = errorsShown();
    for (const t of errs) if (w.errs.indexOf(t) < 0) w.log.push(['error', t]);
    w.errs = errs;
    const gone = !w.el || !w.el.isConnected || !reader.shown(w.el);
    if (gone || w.rank > 0) {
      const found = locate();
      if ((gone && found) || !w.el || !w.el.isConnected || (found && found[1] < w.rank)) {
        w.el = found ? found[0] : null;
        w.rank = found ? found[1] : 9;
      }
    }
    let k = 'none', t = '';
    if (w.el && reader.shown(w.el)) {
      t = reader.line(w.el);
      k = kind(t);
    }
    if (!w.last || w.last[0] !== k || w.last[1] !== t) {
      w.last = [k, t];
      w.log.push(w.last);
    }
  };
  w.observer = new MutationObserver(function () { w.note(); });
  w.observer.observe(document, OPTIONS);
  document.addEventListener('DOMContentLoaded', function () { w.note(); });
  window.addEventListener('load', function () { w.note(); });
  window.__vgStatusWatch = w;
  w.note();
  return { id: w.id, log: w.log };
)JS";

// The watch as a function of (rowXpath, name, given, token).
std::string status_watch_fn() {
  return std::string("function (rowXpath, name, given, token) {\n"
                     "  name = String(name || '').trim().toLowerCase();\n"
                     "  const reader = ") +
         common::browser::SHOWN_TEXT_JS + ";\n" + kConnectionJs + kStatusWatchBody + "}";
}

// The connection's row for the app's name: { row, target, ambiguous } (see kConnectionJs).
std::string row_choice_script() {
  return std::string("const rowXpath = arguments[0], name = String(arguments[1] || '').trim().toLowerCase();\n"
                     "const reader = ") +
         common::browser::SHOWN_TEXT_JS + ";\n" + kConnectionJs +
         "const c = rowChoice(rowXpath);\n"
         "return { row: c.row, target: c.target, ambiguous: c.ambiguous };\n";
}

// The watch's log after a fresh reading; null when this page has no watch of this upload.
constexpr const char* kStatusPollScript =
    "var w = window.__vgStatusWatch;"
    "if (!w || w.token !== arguments[0]) return null;"
    "w.note();"
    "return { id: w.id, log: w.log };";

constexpr int kUploadWaitAttempts = 15;
constexpr double kUploadWaitPause = 2;
constexpr int kStatusAttempts = 30;
constexpr double kStatusPause = 5;

common::json fail(const std::string& msg) {
  common::json r = common::json::object();
  r["status"] = "failed";
  r["error"] = msg;
  return r;
}

void pause(double seconds) { common::clock().sleep(seconds); }

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Shown text of the whole page, read anew each time.
std::string page_text(Session& driver) {
  const common::json v = driver.execute_script(std::string("const reader = ") + common::browser::SHOWN_TEXT_JS +
                                               ";\nreturn reader.text(document.body);");
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A script result in text form, as a script's value reads when printed.
std::string script_value_text(const common::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first displayed element, in document order, that matches; an element that goes
// away while it is looked at is passed over.
std::optional<Element> first_displayed(Session& driver, By by, const std::string& value) {
  for (const Element& e : driver.find_elements(by, value)) {
    try {
      if (e.is_displayed()) return e;
    } catch (const StaleElementReferenceError&) {
    }
  }
  return std::nullopt;
}

// The connection's row, what to click to open it, and the texts of the rows that could
// each be it when it cannot be told which one is meant.
struct RowChoice {
  std::optional<Element> row;
  std::optional<Element> target;
  std::vector<std::string> ambiguous;
};

// Every element that any of the three row expressions finds for the app's name.
std::string row_xpath(const std::string& app_name) {
  const std::string name_literal = xpath_literal(common::unicode_lower(app_name));
  std::string any_row;
  for (const char* prefix : kRowXpathPrefixes) {
    if (!any_row.empty()) any_row += " | ";
    any_row += std::string(prefix) + name_literal + ")]";
  }
  return any_row;
}

// An element a page script returned; nullopt for anything else.
std::optional<Element> element_of(Session& driver, const common::json& v) {
  constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
  if (!v.is_object() || !v.contains(kElementKey) || !v[kElementKey].is_string()) return std::nullopt;
  return Element(&driver, v[kElementKey].get<std::string>());
}

RowChoice choose_row(Session& driver, const std::string& app_name) {
  const common::json r =
      driver.execute_script(row_choice_script(), common::json::array({row_xpath(app_name), app_name}));
  RowChoice choice;
  if (!r.is_object()) return choice;
  choice.row = element_of(driver, r.value("row", common::json()));
  choice.target = element_of(driver, r.value("target", common::json()));
  if (!choice.row || !choice.target) choice.row = choice.target = std::nullopt;
  if (r.contains("ambiguous") && r["ambiguous"].is_array())
    for (const auto& t : r["ambiguous"])
      if (t.is_string()) choice.ambiguous.push_back(t.get<std::string>());
  return choice;
}

// What the status readings after the Save click add up to. A save counts as taken only
// when the connection's status began to read "Syncing" after the click and read
// "Connected" after that: a sync already running at the click (its progress ticking on)
// proves nothing. A moment without a status (a placeholder, a page loading) counts for
// nothing either way; a status that holds "error" or "fail", or an error shown in a
// dialog or an alert, ends the wait at once.
class StatusEvidence {
public:
  enum class Verdict { pending, connected, failed };

  // `before`: the status kind the page last showed before the click ("none" when none).
  explicit StatusEvidence(std::string before) : last_(std::move(before)) {}

  Verdict feed(const std::string& kind) {
    if (kind == "failed" || kind == "error") return Verdict::failed;
    if (kind != "syncing" && kind != "connected") return Verdict::pending;
    if (kind == "syncing" && last_ != "syncing") syncing_began_ = true;
    last_ = kind;
    if (kind == "connected" && syncing_began_) return Verdict::connected;
    return Verdict::pending;
  }

private:
  std::string last_;
  bool syncing_began_ = false;
};

// One page's record of status readings: the watch's id (a new one on every page) and its
// entries, each [kind, text].
struct StatusLog {
  std::string page;
  std::vector<std::pair<std::string, std::string>> entries;
};

std::optional<StatusLog> status_log_of(const common::json& v) {
  if (!v.is_object() || !v.contains("id") || !v["id"].is_string()) return std::nullopt;
  StatusLog log;
  log.page = v["id"].get<std::string>();
  if (v.contains("log") && v["log"].is_array())
    for (const auto& e : v["log"])
      if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string())
        log.entries.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return log;
}

// The status watch of one upload: started on the page before the Save click, and on
// every page loaded after it from the page's first moment (a script the browser runs on
// each new document), so a status shown only briefly after a reload is seen too.
class StatusWatch {
public:
  StatusWatch(Session& driver, const ConnectionRow& connection)
      : driver_(driver), connection_(connection), token_(new_token()) {
    if (!connection_.app_name.empty()) xpath_ = row_xpath(connection_.app_name);
    const std::string source = "(" + status_watch_fn() + ")(" + common::js_literal(xpath_) + ", " +
                               common::js_literal(connection_.app_name) + ", null, " + common::js_literal(token_) +
                               ");";
    try {
      common::json r = driver_.execute_cdp("Page.addScriptToEvaluateOnNewDocument", {{"source", source}});
      if (r.is_object() && r.contains("identifier") && r["identifier"].is_string())
        script_id_ = r["identifier"].get<std::string>();
    } catch (const common::browser::BrowserGoneError&) {
      throw;
    } catch (const WebDriverError&) {
      // Without it a page loaded after the click is watched from the next poll on.
    }
  }
  ~StatusWatch() {
    if (!script_id_ || common::stop_requested()) return;
    try {
      driver_.execute_cdp("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", *script_id_}});
    } catch (const std::exception&) {
    } catch (const common::StopRequested&) {
      // The flag stays set: the next step stops.
    }
  }
  StatusWatch(const StatusWatch&) = delete;
  StatusWatch& operator=(const StatusWatch&) = delete;

  // Starts watching the current page; its log so far.
  StatusLog start() {
    common::json row = nullptr;
    if (connection_.row) row = connection_.row->to_json();
    try {
      return install(row);
    } catch (const StaleElementReferenceError&) {
      // The row was replaced since it was clicked: the watch finds it again.
      return install(nullptr);
    } catch (const NoSuchElementError&) {
      return install(nullptr);
    }
  }

  // The current page's log; a page without this upload's watch gets one now.
  StatusLog poll() {
    if (auto log = status_log_of(driver_.execute_script(kStatusPollScript, common::json::array({token_}))))
      return *log;
    return install(nullptr);
  }

private:
  StatusLog install(const common::json& row) {
    const std::string script =
        "return (" + status_watch_fn() + ")(arguments[0], arguments[1], arguments[2], arguments[3]);";
    auto log = status_log_of(
        driver_.execute_script(script, common::json::array({xpath_, connection_.app_name, row, token_})));
    return log ? *log : StatusLog{};
  }

  static std::string new_token() {
    std::random_device rd;
    std::uniform_int_distribution<unsigned long long> any;
    std::mt19937_64 gen((static_cast<unsigned long long>(rd()) << 32) ^ rd());
    return "vg-" + std::to_string(any(gen));
  }

  Session& driver_;
  const ConnectionRow& connection_;
  std::string xpath_;
  std::string token_;
  std::optional<std::string> script_id_;
};

struct HostPort {
  std::string scheme;        // lower-case
  std::string host;          // lower-case, "xn--" form, IPv6 without brackets
  std::string port;          // as written (leading zeros dropped), empty when none
  std::string default_port;  // the scheme's, empty when it has none
  std::string effective_port() const { return port.empty() ? default_port : port; }
};

// The network location of an address, the text after "://" up to the path, query or
// fragment (a backslash ends it too, as it does in a browser); nullopt without "://".
std::optional<std::string_view> netloc_of(std::string_view address) {
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  auto rest = address.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#\\"));
}

// A host name in the form the browser reports it: ASCII, international labels in their
// "xn--" form. nullopt when the name cannot be written so.
std::optional<std::string> ascii_host(const std::string& host) {
  if (std::all_of(host.begin(), host.end(), [](unsigned char c) { return c < 0x80; })) return host;
  char* out = nullptr;
  if (idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

// Scheme, host and port of an address. Only the network location is parsed, whatever the
// path holds (blanks, letters outside ASCII); the user part is left out. nullopt when the
// scheme or the network location does not parse; an empty host when the address has none.
std::optional<HostPort> host_port_of(std::string_view address) {
  auto netloc = netloc_of(address);
  if (!netloc) return std::nullopt;
  std::string_view hostport = *netloc;
  if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
  // A name outside ASCII goes into its "xn--" form; an IPv6 address in brackets has none.
  std::string host(hostport), port_part;
  if (!hostport.starts_with('[')) {
    if (auto colon = hostport.find(':'); colon != std::string_view::npos) {
      host = std::string(hostport.substr(0, colon));
      port_part = std::string(hostport.substr(colon));
    }
    auto ascii = ascii_host(host);
    if (!ascii) return std::nullopt;
    host = *ascii;
  } else {
    host.clear();
    port_part = std::string(hostport);
  }
  // Only digits may follow the host's ":" (the URL parser is lenient there).
  if (auto colon = port_part.rfind(':'); colon != std::string::npos && port_part.find(']', colon) == std::string::npos &&
                                         !std::all_of(port_part.begin() + colon + 1, port_part.end(),
                                                      [](unsigned char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string scheme(address.substr(0, address.find("://")));
  const std::string rebuilt = scheme + "://" + host + port_part + "/";  // the parsed view points into it
  auto parsed = boost::urls::parse_uri(rebuilt);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  HostPort hp;
  hp.scheme = ascii_lower(u.scheme());
  hp.host = ascii_lower(u.host_address());
  if (u.has_port() && !u.port().empty()) {
    std::string p(u.port());
    std::size_t nz = p.find_first_not_of('0');
    hp.port = nz == std::string::npos ? "0" : p.substr(nz);
  }
  if (auto def = boost::urls::default_port(u.scheme_id()); def != 0) hp.default_port = std::to_string(def);
  return hp;
}

}  // namespace

std::optional<bool> on_app_host(std::string_view current_url, std::string_view base_url) {
  auto expected = host_port_of(base_url);
  if (!expected) {
    // A base that does not parse: nothing to check when it names no host at all; when it
    // does, the browser cannot be shown to be on it.
    auto netloc = netloc_of(base_url);
    if (!netloc || netloc->empty()) return std::nullopt;
    return false;
  }
  if (expected->host.empty()) return std::nullopt;
  auto current = host_port_of(current_url);
  if (!current || current->host != expected->host) return false;
  // A base without a port accepts the standard port of whatever scheme the browser
  // ended on (an http base redirected to https is still the app); a base with a port
  // needs that port.
  if (expected->port.empty()) return current->effective_port() == current->default_port;
  return current->effective_port() == expected->port;
}

bool is_web_app_address(std::string_view address) {
  auto hp = host_port_of(address);
  return hp && (hp->scheme == "http" || hp->scheme == "https") && !hp->host.empty();
}

std::string get_sync_app_base_url() {
  auto value = common::get_env(kSyncAppUrlVar);
  std::string raw = common::py_strip(value ? *value : std::string(VELLUMGRID_APP_URL));
  if (raw.empty()) return VELLUMGRID_APP_URL;
  if (raw.find("://") == std::string::npos) raw = "https://" + raw;
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  return raw;
}

std::string get_workspace_connections_url() {
  std::string app_base_url = get_sync_app_base_url();
  std::string workspace_id = common::py_strip(common::config().WORKSPACE_ID);
  std::size_t first = workspace_id.find_first_not_of('/');
  if (first == std::string::npos) return app_base_url;
  std::size_t last = workspace_id.find_last_not_of('/');
  workspace_id = workspace_id.substr(first, last - first + 1);
  return app_base_url + "/" + workspace_id + "/connections";
}

bool _click_users_action_menu(Session& driver) {
  try {
    driver.find_element(By::css_selector, kMenuAriaCss).click();
    print_line("  Action menu opened via CSS selector");
    return true;
  } catch (const WebDriverError&) {
  }
  try {
    driver.find_element(By::css_selector, kMenuTestIdCss).click();
    print_line("  Action menu opened via data-testid selector");
    return true;
  } catch (const WebDriverError&) {
  }
  print_line("  Trying JS-based approach to find action menu...");
  std::string output = common::unicode_lower(script_value_text(driver.execute_script(kMenuScript)));
  if (contains(output, "not_found")) {
    print_line("  x Could not find action menu button");
    return false;
  }
  print_line("  Action menu opened via JS (" + output + ")");
  return true;
}

common::json _upload_file(Session& driver, const std::string& csv_path, const ConnectionRow& connection) {
  bool uploaded = false;
  try {
    driver.find_element(By::css_selector, kFileInputCss).send_keys(csv_path);
    print_line("  CSV file attached via file input");
    uploaded = true;
  } catch (const NoSuchElementError&) {
    common::json probe = driver.execute_script(kFileProbeScript);
    if (probe.is_string() && probe.get<std::string>() == "found") {
      try {
        driver.find_element(By::css_selector, kFileInputCss).send_keys(csv_path);
        print_line("  CSV file attached via file input (JS-found)");
        uploaded = true;
      } catch (const WebDriverError& e) {
        print_line(std::string("  x Upload via file input failed: ") + e.what());
      }
    }
  }
  if (!uploaded) {
    print_line("  x Could not upload CSV file");
    return fail("Could not upload CSV file");
  }

  print_line("  Waiting for upload to complete...");
  for (int attempt = 1; attempt <= kUploadWaitAttempts; ++attempt) {
    pause(kUploadWaitPause);
    std::string text = page_text(driver);
    if (contains(text, "Uploading 100%")) {
      print_line("  Upload complete (100%)");
      break;
    }
    if (contains(text, "Save") && !contains(text, "Uploading")) {
      print_line("  Upload complete");
      break;
    }
    print_line("  ... upload in progress (attempt " + std::to_string(attempt) + ")");
  }

  std::optional<Element> save = first_displayed(driver, By::xpath, kSaveButtonXpath);
  if (!save) {
    print_line("  x Could not find Save button");
    return fail("Could not find Save button after upload");
  }
  print_line("  Found Save button");
  // Watched from before the click, so what the save does to the status is all seen; what
  // the page showed before the click proves nothing.
  StatusWatch watch(driver, connection);
  StatusLog log = watch.start();
  std::string page = log.page;
  std::size_t read = log.entries.size();
  // The status the page showed last before the click.
  std::string last_kind = "none";
  for (const auto& [kind, text] : log.entries)
    if (kind != "error") last_kind = kind;
  StatusEvidence evidence(last_kind);
  save->click();
  print_line("  Save clicked, waiting for sync to complete...");

  for (int attempt = 1; attempt <= kStatusAttempts; ++attempt) {
    pause(kStatusPause);
    log = watch.poll();
    // A page loaded since: all it showed came after the click.
    if (log.page != page) read = 0;
    page = log.page;
    // An error shown since the click fails the upload even when the status went on to
    // read "Connected".
    for (std::size_t i = read; i < log.entries.size(); ++i) {
      if (log.entries[i].first != "error") continue;
      print_line("  x " + log.entries[i].second);
      return fail(log.entries[i].second);
    }
    for (; read < log.entries.size(); ++read) {
      const auto& [kind, text] = log.entries[read];
      last_kind = kind;
      switch (evidence.feed(kind)) {
        case StatusEvidence::Verdict::failed:
          print_line("  x Status: " + text);
          return fail(text);
        case StatusEvidence::Verdict::connected: {
          print_line("  Status: Connected");
          common::json ok = common::json::object();
          ok["status"] = "connected";
          return ok;
        }
        case StatusEvidence::Verdict::pending:
          break;
      }
    }
    if (last_kind == "syncing")
      print_line("  ... status: Syncing (attempt " + std::to_string(attempt) + ")");
    else
      print_line("  ... waiting for status update (attempt " + std::to_string(attempt) + ")");
  }
  print_line("  ! Timed out waiting for Connected status");
  return fail("Timed out waiting for Connected status after upload");
}

common::json upload_csv_to_vellumgrid(Session& driver, const std::string& csv_path, const std::string& app_name) {
  print_line();
  print_line("=== Vellumgrid: Uploading CSV for " + app_name + " ===");

  if (common::config().WORKSPACE_ID.empty()) {
    print_line("  x VELLUMGRID_WORKSPACE_ID not set");
    return fail("VELLUMGRID_WORKSPACE_ID not set");
  }

  std::string target_url = get_workspace_connections_url();
  print_line("  Opening " + target_url + "...");
  driver.get(target_url);

  // One limit serves the page-load wait here and the "Connected" wait further on.
  const double load_timeout = VELLUMGRID_INITIAL_LOAD_TIMEOUT_SECONDS;
  try {
    driver.wait_for_present(By::xpath, kConnectionsTextXpath, load_timeout);
  } catch (const TimeoutError&) {
    // A slow page is not a failure by itself; the steps below decide.
  }
  pause(2);

  // An expired session lands on a sign-in page whose query often carries the app's
  // address, so only the parsed host and port count, never a substring match.
  std::string current_url = driver.current_url();
  std::optional<bool> on_host = on_app_host(current_url, get_sync_app_base_url());
  if (on_host.has_value() && !*on_host) {
    print_line("  x Not on Vellumgrid (at " + current_url + "). Session may have expired.");
    print_line("  Run 'vellumgrid-sync setup' to re-authenticate.");
    return fail("Not on Vellumgrid \u2013 session may have expired");
  }

  // Every element clicked below is the first displayed match: a page title or a hidden
  // copy that comes earlier in the document is never taken for it.
  std::optional<Element> connections_link;
  for (int attempt = 0; attempt < VELLUMGRID_INITIAL_LOAD_TIMEOUT_SECONDS; ++attempt) {
    connections_link = first_displayed(driver, By::xpath, kConnectionsLinkXpath);
    if (connections_link) break;
    pause(1);
  }
  if (!connections_link) {
    print_line("  x Could not find 'Connections' in sidebar");
    return fail("Could not find Connections in sidebar");
  }
  print_line("  Found Connections link");
  connections_link->click();

  Element search;
  try {
    search = driver.wait_for_clickable(By::xpath, kSearchBarXpath, VELLUMGRID_SEARCH_BAR_TIMEOUT_SECONDS);
  } catch (const TimeoutError&) {
    print_line("  x Could not find search bar on connections page");
    return fail("Could not find search bar on connections page");
  }
  print_line("  Found search bar");
  search.clear();
  search.send_keys(app_name);
  pause(2);

  // A look-alike ("Calendly Sandbox") is never taken for the connection; when it cannot
  // be told which row is meant, nothing is opened.
  RowChoice choice = choose_row(driver, app_name);
  if (!choice.ambiguous.empty()) {
    std::string texts;
    for (const auto& t : choice.ambiguous) texts += (texts.empty() ? "" : ", ") + t;
    const std::string msg = "Several connections match " + app_name + ": " + texts;
    print_line("  x " + msg);
    return fail(msg);
  }
  if (!choice.row) {
    print_line("  x Could not find " + app_name + " in connections list");
    return fail("Could not find " + app_name + " in connections list");
  }
  print_line("  Found " + app_name + " row");
  choice.target->click();

  try {
    driver.wait_for_present(By::xpath, kConnectedXpath, load_timeout);
  } catch (const TimeoutError&) {
  }
  pause(2);

  if (!_click_users_action_menu(driver)) return fail("Could not click action menu on Users object row");
  pause(2);

  std::optional<Element> option = first_displayed(driver, By::xpath, kUpdateCsvXpath);
  if (!option) {
    print_line("  x Could not find 'Update with new CSV file' option");
    return fail("Could not find 'Update with new CSV file' option");
  }
  print_line("  Found 'Update with new CSV file'");
  option->click();
  pause(2);

  return _upload_file(driver, csv_path, ConnectionRow{choice.row, app_name});
}

}  // namespace vellumgrid::sync
