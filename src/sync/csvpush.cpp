#include "sync/csvpush.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <idn2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/printer.hpp"
#include "common/text.hpp"
#include "sync/js.hpp"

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

constexpr const char* kMenuAriaCss = "button[aria-label=\"More object options\"]";
constexpr const char* kMenuTestIdCss = "button[data-testid=\"icon-button\"][aria-haspopup=\"menu\"]";
constexpr const char* kFileInputCss = "input[type=\"file\"]";
constexpr const char* kSaveButtonXpath = "//button[contains(.,'Save')]";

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
  const common::json v = driver.execute_script(js::page_text);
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

// What the status readings after the Save click add up to. A save counts as taken only
// when the connection's status began to read "Syncing" after the click and read
// "Connected" after that: a sync already running at the click (its progress ticking on)
// proves nothing. A moment without a status (a placeholder, a page loading) counts for
// nothing either way; a status that reports a failure, or a message refusing the save
// (see csvpush_page), ends the wait at once.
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
  std::string output = common::unicode_lower(script_value_text(driver.execute_script(js::action_menu)));
  if (contains(output, "not_found")) {
    print_line("  x Could not find action menu button");
    return false;
  }
  print_line("  Action menu opened via JS (" + output + ")");
  return true;
}

common::json _upload_file(Session& driver, const std::string& csv_path, const ConnectionRow& connection) {
  // The input the file went into: the upload dialog is what holds it.
  std::optional<Element> input;
  try {
    input = driver.find_element(By::css_selector, kFileInputCss);
    input->send_keys(csv_path);
    print_line("  CSV file attached via file input");
  } catch (const NoSuchElementError&) {
    input.reset();
    common::json probe = driver.execute_script(js::file_probe);
    if (probe.is_string() && probe.get<std::string>() == "found") {
      try {
        input = driver.find_element(By::css_selector, kFileInputCss);
        input->send_keys(csv_path);
        print_line("  CSV file attached via file input (JS-found)");
      } catch (const WebDriverError& e) {
        input.reset();
        print_line(std::string("  x Upload via file input failed: ") + e.what());
      }
    }
  }
  const bool uploaded = input.has_value();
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
  StatusLog log = watch.start(input, save);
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
    // A refusal shown since the click fails the upload even when the status went on to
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

  return _upload_file(driver, csv_path, ConnectionRow{choice.row, app_name, choice.others});
}

}  // namespace vellumgrid::sync
