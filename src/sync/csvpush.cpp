#include "sync/csvpush.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/printer.hpp"
#include "common/text.hpp"

namespace vellumgrid::sync {

namespace {

using common::print_line;
using common::browser::By;
using common::browser::Element;
using common::browser::NoSuchElementError;
using common::browser::Session;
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

// The connection row: each prefix is completed by the name literal and ")]".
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

// Visible text of the whole page, read anew each time.
std::string page_text(Session& driver) { return driver.find_element(By::tag_name, "body").text(); }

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

struct HostPort {
  std::string host;          // lower-case, IPv6 without brackets
  std::string port;          // as written (leading zeros dropped), empty when none
  std::string default_port;  // the scheme's, empty when it has none
  std::string effective_port() const { return port.empty() ? default_port : port; }
};

// Host and port of an absolute address; nullopt when it does not parse.
std::optional<HostPort> host_port_of(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  HostPort hp;
  if (!u.has_authority()) return hp;
  hp.host = ascii_lower(u.host_address());
  if (u.has_port() && !u.port().empty()) {
    std::string p(u.port());
    std::size_t nz = p.find_first_not_of('0');
    hp.port = nz == std::string::npos ? "0" : p.substr(nz);
  }
  if (auto def = boost::urls::default_port(u.scheme_id()); def != 0) hp.default_port = std::to_string(def);
  return hp;
}

// The network-location part of an address the way a plain splitter sees it: the text
// after "://" up to the first "/", "?" or "#".
std::string raw_netloc(std::string_view address) {
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return {};
  auto rest = address.substr(sep + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

}  // namespace

std::optional<bool> on_app_host(std::string_view current_url, std::string_view base_url) {
  auto expected = host_port_of(base_url);
  if (!expected) {
    // A base the parser refuses: nothing to check when it names no host at all; when it
    // does, the browser cannot be shown to be on it.
    if (raw_netloc(base_url).empty()) return std::nullopt;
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

common::json _upload_file(Session& driver, const std::string& csv_path) {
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

  Element save;
  try {
    save = driver.find_element(By::xpath, kSaveButtonXpath);
  } catch (const NoSuchElementError&) {
    print_line("  x Could not find Save button");
    return fail("Could not find Save button after upload");
  }
  print_line("  Found Save button");
  save.click();
  print_line("  Save clicked, waiting for sync to complete...");

  for (int attempt = 1; attempt <= kStatusAttempts; ++attempt) {
    pause(kStatusPause);
    std::string text = page_text(driver);
    if (contains(text, "Connected") && !contains(text, "Syncing")) {
      print_line("  Status: Connected");
      common::json ok = common::json::object();
      ok["status"] = "connected";
      return ok;
    }
    if (contains(text, "Syncing"))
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

  std::optional<Element> connections_link;
  for (int attempt = 0; attempt < VELLUMGRID_INITIAL_LOAD_TIMEOUT_SECONDS; ++attempt) {
    try {
      connections_link = driver.find_element(By::xpath, kConnectionsLinkXpath);
      break;
    } catch (const NoSuchElementError&) {
      pause(1);
    }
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

  const std::string name_literal = xpath_literal(common::unicode_lower(app_name));
  std::optional<Element> row;
  for (const char* prefix : kRowXpathPrefixes) {
    try {
      row = driver.find_element(By::xpath, prefix + name_literal + ")]");
      break;
    } catch (const NoSuchElementError&) {
    }
  }
  if (!row) {
    print_line("  x Could not find " + app_name + " in connections list");
    return fail("Could not find " + app_name + " in connections list");
  }
  print_line("  Found " + app_name + " row");
  row->click();

  try {
    driver.wait_for_present(By::xpath, kConnectedXpath, load_timeout);
  } catch (const TimeoutError&) {
  }
  pause(2);

  if (!_click_users_action_menu(driver)) return fail("Could not click action menu on Users object row");
  pause(2);

  Element option;
  try {
    option = driver.find_element(By::xpath, kUpdateCsvXpath);
  } catch (const NoSuchElementError&) {
    print_line("  x Could not find 'Update with new CSV file' option");
    return fail("Could not find 'Update with new CSV file' option");
  }
  print_line("  Found 'Update with new CSV file'");
  option.click();
  pause(2);

  return _upload_file(driver, csv_path);
}

}  // namespace vellumgrid::sync
