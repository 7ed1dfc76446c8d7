/*
 * Builds the process configuration from defaults, the settings file and the environment, in that
 * order, and reads and writes the JSON files it points to. One table ties setting names to Config
 * fields, and the type of the field chooses how a JSON value or an environment text is checked.
 * The result lives in a single stored object that config() hands out by reference. Before an init
 * function runs, that object holds a lenient build that skips bad values and leaves the keychain
 * alone; the init functions replace it with a strict build. Interactive set-up changes the file
 * first and the stored object afterwards.
 */
#include "common/config.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <variant>

#include "common/env.hpp"
#include "common/fsutil.hpp"
#include "common/keyring.hpp"
#include "common/printer.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"

namespace vellumgrid::common {
namespace fs = std::filesystem;

namespace {

constexpr const char* kEnvPrefix = "VELLUMGRID_";
// The settings file and the connection list may hold a key or a workspace's data.
constexpr mode_t kPrivateMode = 0600;
// A loopback default: no default setting ever sends a request to a real host.
constexpr const char* kDefaultApiUrl = "http://localhost:8000";

using Member = std::variant<fs::path Config::*, std::string Config::*, std::optional<std::string> Config::*,
                            double Config::*, long long Config::*, std::map<std::string, std::string> Config::*,
                            bool Config::*>;

// One row per setting. The alternative held in `member` decides which branch of apply_json and
// apply_env converts the value, so a row needs no parser of its own.
struct Attribute {
  const char* name;
  Member member;
  // The home directory and the settings file locate the settings file itself, so only
  // the environment can move them.
  bool in_settings = true;
};

// The loaders walk this table, so a Config field without a row here can be set from neither the
// file nor the environment. The names serve both as JSON keys and, through env_name, as variable
// names.
const Attribute kAttributes[] = {
    {"VELLUMGRID_HOME_DIR", &Config::VELLUMGRID_HOME_DIR, false},
    {"SETTINGS_FILE", &Config::SETTINGS_FILE, false},
    {"LOGS_DIR", &Config::LOGS_DIR},
    {"ARTIFACTS_DIR", &Config::ARTIFACTS_DIR},
    {"BROWSER_PROFILE_DIR", &Config::BROWSER_PROFILE_DIR},
    {"CONNECTIONS_FILE", &Config::CONNECTIONS_FILE},
    {"WORKSPACE_ID", &Config::WORKSPACE_ID},
    {"API_URL", &Config::API_URL},
    {"API_KEY", &Config::API_KEY},
    {"MACHINE_ID", &Config::MACHINE_ID},
    {"CHATGPT_ACCOUNT_ID", &Config::CHATGPT_ACCOUNT_ID},
    {"HEARTBEAT_INTERVAL_SECONDS", &Config::HEARTBEAT_INTERVAL_SECONDS},
    {"POLL_INTERVAL_SECONDS", &Config::POLL_INTERVAL_SECONDS},
    {"POLL_MAX_ERROR_SECONDS", &Config::POLL_MAX_ERROR_SECONDS},
    {"POLL_MAX_IDLE_SECONDS", &Config::POLL_MAX_IDLE_SECONDS},
    {"SYNC_INTERVAL_SECONDS", &Config::SYNC_INTERVAL_SECONDS},
    {"SYNC_RETRY_INTERVAL_SECONDS", &Config::SYNC_RETRY_INTERVAL_SECONDS},
    {"INTEGRATION_LOGIN_URLS", &Config::INTEGRATION_LOGIN_URLS},
    {"KEYRING_AVAILABLE", &Config::KEYRING_AVAILABLE},
};

std::string env_name(const std::string& attribute) {
  // WORKSPACE_ID becomes VELLUMGRID_WORKSPACE_ID, while VELLUMGRID_HOME_DIR already has the prefix
  // and stays as it is.
  return attribute.rfind(kEnvPrefix, 0) == 0 ? attribute : kEnvPrefix + attribute;
}

fs::path expand_user(const std::string& text) {
  if (text == "~") return home_dir();
  // The slash is dropped together with the tilde, since joining a path with an absolute one would
  // discard the home directory. A form such as "~bob/x" is not expanded and stays literal.
  if (text.rfind("~/", 0) == 0) return home_dir() / text.substr(2);
  return fs::path(text);
}

std::string default_machine_id() {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero-filled last byte still ends a host name
  // that was cut to fit.
  if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') return host;
  return "unknown-host";
}

// Where a value came from, for error texts: a value itself is never quoted (it may be a key).
struct Origin {
  std::string where;  // "settings file /x/settings.json" or "environment variable VELLUMGRID_X"
  bool is_env = false;
};

[[noreturn]] void bad_value(const Origin& origin, const std::string& attribute, const std::string& expected) {
  // For the environment, `where` already names the variable; for the file it names only the path,
  // so the attribute is added below.
  if (origin.is_env) throw ConfigError("Invalid " + origin.where + ": expected " + expected);
  throw ConfigError("Invalid " + origin.where + ": " + attribute + " must be " + expected);
}

std::optional<double> parse_number(const std::string& raw) {
  const std::string text = py_strip(raw);
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The number must fill the whole text: "2.5" passes, while "2.5s", "inf" and an empty text give
  // nullopt. from_chars takes no leading plus, so "+5" is refused here too.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<long long> parse_whole(const std::string& raw) {
  std::string text = py_strip(raw);
  // from_chars does not accept a plus sign, so one is removed first: "+30" gives 30. A fraction
  // such as "30.5" stops at the dot and gives nullopt, as does a number too large for long long.
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<bool> parse_flag(const std::string& raw) {
  // Case and surrounding blanks do not matter, so " Yes " is true. A text outside the two lists
  // gives nullopt and leaves the decision to the caller.
  const std::string text = unicode_lower(py_strip(raw));
  if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return false;
  return std::nullopt;
}

std::map<std::string, std::string> url_map(const json& value, const Origin& origin, const std::string& attribute) {
  const std::string expected = "a JSON object mapping integration keys to URL texts";
  // One value that is not a string refuses the whole map. The caller assigns only the returned
  // map, so the setting keeps its earlier content.
  if (!value.is_object()) bad_value(origin, attribute, expected);
  std::map<std::string, std::string> out;
  for (const auto& [key, url] : value.items()) {
    if (!url.is_string()) bad_value(origin, attribute, expected);
    out[key] = url.get<std::string>();
  }
  return out;
}

// A value from the settings file (JSON).
void apply_json(Config& c, const Attribute& attr, const json& value, const Origin& origin) {
  const std::string name = attr.name;
  // The lambda is compiled once for each field type in Member, and `if constexpr` keeps the one
  // branch that fits. The last branch takes what is left, the string map. Checks come before the
  // assignment, so a refused value leaves the field as it was.
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(c.*member)>;
        if constexpr (std::is_same_v<T, fs::path>) {
          if (!value.is_string() || value.get<std::string>().empty()) bad_value(origin, name, "a non-empty path text");
          c.*member = expand_user(value.get<std::string>());
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!value.is_string()) bad_value(origin, name, "a text");
          c.*member = value.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          // An explicit null clears the value, whereas a key missing from the file leaves the
          // default in place.
          if (value.is_null()) {
            c.*member = std::nullopt;
          } else if (value.is_string()) {
            c.*member = value.get<std::string>();
          } else {
            bad_value(origin, name, "a text or null");
          }
        } else if constexpr (std::is_same_v<T, double>) {
          // Whole JSON numbers count too, so both 5 and 5.0 are taken, and zero is allowed.
          if (!value.is_number() || value.get<double>() < 0) {
            bad_value(origin, name, "a non-negative number of seconds");
          }
          c.*member = value.get<double>();
        } else if constexpr (std::is_same_v<T, long long>) {
          // Stricter than the double case: 30 is taken, but 30.0 is a floating-point value in JSON
          // terms and is refused, as is 0.
          if (!value.is_number_integer() || value.get<long long>() <= 0) {
            bad_value(origin, name, "a positive whole number of seconds");
          }
          c.*member = value.get<long long>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!value.is_boolean()) bad_value(origin, name, "true or false");
          c.*member = value.get<bool>();
        } else {
          c.*member = url_map(value, origin, name);
        }
      },
      attr.member);
}

// A value from the environment (text; maps as JSON).
void apply_env(Config& c, const Attribute& attr, const std::string& text, const Origin& origin) {
  const std::string name = attr.name;
  // The same dispatch as in apply_json, but starting from text. Empty texts are filtered out by
  // build() before this call, so the path and string branches need no check for them.
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(c.*member)>;
        if constexpr (std::is_same_v<T, fs::path>) {
          c.*member = expand_user(text);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
          c.*member = text;
        } else if constexpr (std::is_same_v<T, double>) {
          const auto value = parse_number(text);
          // A text that is no number and a negative one are reported alike; "0" is accepted.
          if (!value || *value < 0) bad_value(origin, name, "a non-negative number of seconds");
          c.*member = *value;
        } else if constexpr (std::is_same_v<T, long long>) {
          // The data-sync program keeps this variable in its env file and reads it the
          // same way: a value that is not a positive whole number leaves the setting alone.
          const auto value = parse_whole(text);
          if (value && *value > 0) c.*member = *value;
        } else if constexpr (std::is_same_v<T, bool>) {
          const auto value = parse_flag(text);
          if (!value) bad_value(origin, name, "true or false");
          c.*member = *value;
        } else {
          // A text that is not JSON is reported here, and JSON of the wrong shape inside url_map,
          // with the same wording.
          const auto parsed = try_parse_json(text);
          if (!parsed) bad_value(origin, name, "a JSON object mapping integration keys to URL texts");
          c.*member = url_map(*parsed, origin, name);
        }
      },
      attr.member);
}

// "line L, column C" of a byte offset; the parser's own message quotes the text it read,
// which may be part of a key, so it is never shown.
std::string position_text(const std::string& content, std::size_t byte) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < content.size() && i + 1 < byte; ++i) {
    if (content[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Reads a JSON file that the configuration owns. Missing or blank: nullopt.
std::optional<json> read_json_file(const fs::path& path, const std::string& what) {
  std::optional<std::string> content;
  try {
    content = read_file(path);
  } catch (const std::system_error& e) {
    // This handler has to stand before the one for std::exception, its base class, or the system's
    // reason would be missing from the text.
    throw ConfigError("Cannot read " + what + " " + path.string() + ": " + e.code().message());
  } catch (const std::exception& e) {
    throw ConfigError("Cannot read " + what + " " + path.string());
  }
  if (!content || py_strip(*content).empty()) return std::nullopt;
  try {
    return json::parse(*content);
  } catch (const json::parse_error& e) {
    throw ConfigError("Corrupt " + what + " " + path.string() + ": not valid JSON (" +
                      position_text(*content, e.byte) + ")");
  }
}

json read_settings(const fs::path& path) {
  auto settings = read_json_file(path, "settings file");
  // No file yet means no settings, so a first run works on defaults.
  if (!settings) return json::object();
  if (!settings->is_object()) {
    throw ConfigError("Corrupt settings file " + path.string() + ": expected a JSON object of settings");
  }
  return *settings;
}

void write_settings(const fs::path& path, const json& settings) {
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  atomic_write_file(path, settings.dump(2) + "\n", kPrivateMode);
}

// The settings as stored, every value checked: set-up rewrites the file only when all of it
// is sound, so a damaged value is reported instead of being carried along or lost.
json read_checked_settings(const fs::path& path) {
  json settings = read_settings(path);
  // The scratch object exists only to run the checks and is then dropped. The JSON itself is
  // returned, so keys that the table does not know survive the rewrite during set-up.
  Config scratch;
  const Origin origin{"settings file " + path.string(), false};
  for (const auto& attr : kAttributes) {
    if (!attr.in_settings) continue;
    if (const auto it = settings.find(attr.name); it != settings.end()) apply_json(scratch, attr, *it, origin);
  }
  return settings;
}

const Attribute& attribute(const std::string& name) {
  for (const auto& attr : kAttributes) {
    if (name == attr.name) return attr;
  }
  // A logic_error rather than a ConfigError: the name comes from the code, not from the user's
  // settings, and build() must not swallow it.
  throw std::logic_error("unknown setting " + name);
}

// Defaults, then the settings file, then the environment. With `strict` false (the
// configuration before init_config), a bad file or value is skipped instead of raised.
Config build(bool strict) {
  // Later steps overwrite earlier ones: with POLL_INTERVAL_SECONDS at 5 in the file and 10 in the
  // environment, the result is 10. The home directory has to be settled before the paths derived
  // from it, and the settings path before the file is read.
  Config c;
  auto env_value = [](const Attribute& attr) { return get_env(env_name(attr.name)); };
  // Wraps one step at a time, so in lenient mode a bad value costs only that setting. Exceptions
  // other than ConfigError pass through in both modes.
  auto guarded = [strict](auto&& step) {
    if (!strict) {
      try {
        step();
      } catch (const ConfigError&) {
      }
    } else {
      step();
    }
  };

  c.VELLUMGRID_HOME_DIR = home_dir() / ".vellumgrid";
  // Left empty so that the test below can tell whether the environment named a file.
  c.SETTINGS_FILE.clear();
  for (const char* name : {"VELLUMGRID_HOME_DIR", "SETTINGS_FILE"}) {
    const Attribute& attr = attribute(name);
    if (auto text = env_value(attr); text && !text->empty()) {
      // Not guarded: both settings are paths, and the path branch of apply_env raises no
      // ConfigError.
      apply_env(c, attr, *text, Origin{"environment variable " + env_name(name), true});
    }
  }
  // Taken after the environment was applied, so a home of /srv/vg puts the logs in /srv/vg/logs.
  // Moving SETTINGS_FILE alone leaves the other paths under the home directory.
  const fs::path home = c.VELLUMGRID_HOME_DIR;
  if (c.SETTINGS_FILE.empty()) c.SETTINGS_FILE = home / "settings.json";
  c.LOGS_DIR = home / "logs";
  c.ARTIFACTS_DIR = home / "artifacts";
  c.BROWSER_PROFILE_DIR = home / "browser-profile";
  c.CONNECTIONS_FILE = home / "connections.json";
  c.API_URL = kDefaultApiUrl;
  c.MACHINE_ID = default_machine_id();
  // Where the keychain is allowed: init_config also asks whether it is usable.
  c.KEYRING_AVAILABLE = true;

  json settings = json::object();
  // If reading fails in lenient mode, `settings` keeps its empty object and the loop below finds
  // nothing to apply.
  guarded([&] { settings = read_settings(c.SETTINGS_FILE); });
  const Origin file_origin{"settings file " + c.SETTINGS_FILE.string(), false};
  for (const auto& attr : kAttributes) {
    if (!attr.in_settings) continue;
    const auto it = settings.find(attr.name);
    if (it == settings.end()) continue;
    guarded([&] { apply_json(c, attr, *it, file_origin); });
  }
  for (const auto& attr : kAttributes) {
    if (!attr.in_settings) continue;
    // Empty counts as unset, as the data-sync env file writes unset values.
    const auto text = env_value(attr);
    if (!text || text->empty()) continue;
    guarded([&] { apply_env(c, attr, *text, Origin{"environment variable " + env_name(attr.name), true}); });
  }
  return c;
}

Config& storage() {
  // Built on first use. Later initialisation assigns into this same object, so references from
  // config() stay valid and show the new values; the assignment takes no lock, so it should not
  // run while other threads read.
  static Config instance = [] {
    Config c = build(false);
    c.KEYRING_AVAILABLE = false;  // not asked before init_config
    return c;
  }();
  return instance;
}

std::string ask(const std::string& prompt, bool secret) {
  const auto answer = secret ? input_secret(prompt) : input_line(prompt);
  // No answer at all, such as the end of input, stops set-up, while an empty line comes back as an
  // empty text that the caller reads as "keep the current value".
  if (!answer) throw ConfigError("Setup ended: no answer at the prompt \"" + py_strip(prompt) + "\"");
  return py_strip(*answer);
}

}  // namespace

std::string Config::login_url_for(const std::string& integration_key) const {
  // The match is exact; an unknown key gives an empty text, not an error.
  const auto it = INTEGRATION_LOGIN_URLS.find(integration_key);
  return it == INTEGRATION_LOGIN_URLS.end() ? std::string() : it->second;
}

Config& config() { return storage(); }

void init_config() {
  // Built completely in a local object first: if a bad value throws, the stored configuration is
  // unchanged.
  Config c = build(true);
  // The order matters: when the file or the environment turned the keychain off, usable() is not
  // called at all.
  c.KEYRING_AVAILABLE = c.KEYRING_AVAILABLE && keyring().usable();
  // A key from the file or the environment wins over the keychain. The lookup needs the final
  // WORKSPACE_ID, so it comes after build().
  if (c.API_KEY.empty() && c.KEYRING_AVAILABLE) c.API_KEY = keyring().get(c.WORKSPACE_ID);
  storage() = std::move(c);
}

void init_config_without_keychain() {
  // Still strict about bad values, but an API key can then come only from the file or the
  // environment.
  Config c = build(true);
  c.KEYRING_AVAILABLE = false;
  storage() = std::move(c);
}

void reset_config_for_tests() {
  // Reads the environment and the settings file again, so a test can change either and then call
  // this. Bad values are skipped.
  Config c = build(false);
  c.KEYRING_AVAILABLE = false;
  storage() = std::move(c);
}

void ensure_dirs() {
  const Config& c = config();
  // Directories that already exist are no error. The parents of the settings and connections files
  // are created when those files are written.
  for (const fs::path& dir : {c.VELLUMGRID_HOME_DIR, c.LOGS_DIR, c.ARTIFACTS_DIR, c.BROWSER_PROFILE_DIR}) {
    fs::create_directories(dir);
  }
}

json load_connections() {
  const fs::path path = config().CONNECTIONS_FILE;
  auto stored = read_json_file(path, "connections file");
  // A missing or blank file is an empty list, so callers can loop over the result without a
  // special case.
  if (!stored) return json::array();
  bool records = stored->is_array();
  if (records) {
    // One entry that is not an object refuses the whole file, which lets later code call find() on
    // each record.
    for (const auto& record : *stored) records = records && record.is_object();
  }
  if (!records) {
    throw ConfigError("Corrupt connections file " + path.string() + ": expected a JSON list of connection records");
  }
  return *stored;
}

void save_connections(const json& connections) {
  bool records = connections.is_array();
  if (records) {
    for (const auto& record : connections) records = records && record.is_object();
  }
  // Wrong input here is a mistake of the caller, hence not a ConfigError. The check precedes the
  // write, so the stored file stays untouched.
  if (!records) throw std::invalid_argument("save_connections: expected a list of connection records");
  const fs::path path = config().CONNECTIONS_FILE;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  atomic_write_file(path, connections.dump(2) + "\n", kPrivateMode);
}

json get_connection_metadata() {
  json out = json::object();
  for (const auto& record : load_connections()) {
    // Stored records name their id "connection_id"; a plain "id" is taken when that is absent.
    const json* id = nullptr;
    if (auto it = record.find("connection_id"); it != record.end() && !it->is_null()) {
      id = &*it;
    } else if (auto it2 = record.find("id"); it2 != record.end() && !it2->is_null()) {
      id = &*it2;
    }
    // A record with neither id, or with null for both, cannot be keyed and is left out.
    if (id == nullptr) continue;
    // A numeric id is turned into its JSON text, so 42 and "42" share one key.
    const std::string key = id->is_string() ? id->get<std::string>() : id->dump();
    if (out.contains(key)) continue;  // a repeated record adds nothing new
    const auto url = record.find("default_url");
    // A missing or non-text URL becomes an empty text, so each entry has the field.
    out[key] = json{{"default_url", url != record.end() && url->is_string() ? url->get<std::string>() : ""}};
  }
  return out;
}

std::string normalize_integration_key(const std::string& raw) {
  // " My App-One " becomes "my_app_one". Characters are replaced one for one and runs are not
  // merged, so "a - b" becomes "a___b". Working on bytes does not split UTF-8, where '-' and ' '
  // do not occur inside a longer character. The alias below is compared last, so "ChatGPT" matches
  // in any case.
  std::string key = unicode_lower(py_strip(raw));
  for (char& ch : key) {
    if (ch == '-' || ch == ' ') ch = '_';
  }
  // ChatGPT workspaces are administered as the "openai" integration.
  if (key == "chatgpt") return "openai";
  return key;
}

std::tuple<std::string, std::string, std::string> configure_agent_env_interactive() {
  // A reference to the live configuration: it supplies the values offered at the prompts and is
  // changed only after the file was written.
  Config& c = config();
  // Read first: a corrupt settings file stops here, before any prompt and any write.
  json settings = read_checked_settings(c.SETTINGS_FILE);

  const std::string url_prompt =
      c.API_URL.empty() ? "Backend API URL: " : "Backend API URL [" + c.API_URL + "]: ";
  std::string api_url = ask(url_prompt, false);
  // The value kept is the one in effect, so one that came from the environment is now written to
  // the settings file as well.
  if (api_url.empty()) api_url = c.API_URL;

  // The current key is only hinted at, not shown as the URL and workspace are, and the answer is
  // read as a secret.
  std::string api_key = ask(c.API_KEY.empty() ? "API key: " : "API key [keep current]: ", true);
  if (api_key.empty()) api_key = c.API_KEY;

  const std::string ws_prompt =
      c.WORKSPACE_ID.empty() ? "Workspace ID: " : "Workspace ID [" + c.WORKSPACE_ID + "]: ";
  std::string workspace_id = ask(ws_prompt, false);
  if (workspace_id.empty()) workspace_id = c.WORKSPACE_ID;

  // Only these two entries and API_KEY change; the rest of the file is written back as it was
  // read.
  settings["API_URL"] = api_url;
  settings["WORKSPACE_ID"] = workspace_id;
  bool in_keyring = false;
  // The key is filed under the workspace id just entered, so this has to follow that prompt. It
  // also comes before the file is written: the clear-text copy is removed only after the keychain
  // reported success.
  if (!api_key.empty() && c.KEYRING_AVAILABLE) in_keyring = keyring().set(workspace_id, api_key);
  // Without a key there is nothing to keep, so an old entry goes too. A key that the keychain did
  // not take goes to the settings file instead.
  if (in_keyring || api_key.empty()) {
    settings.erase("API_KEY");  // never left in the clear once the keychain holds it
  } else {
    settings["API_KEY"] = api_key;
  }
  write_settings(c.SETTINGS_FILE, settings);

  // Reached only when the write did not throw, so memory does not run ahead of the file.
  c.API_URL = api_url;
  c.API_KEY = api_key;
  c.WORKSPACE_ID = workspace_id;

  print_line("  Settings saved to " + c.SETTINGS_FILE.string());
  if (in_keyring) {
    print_line("  API key stored in the system keychain.");
  } else if (!api_key.empty()) {
    print_line("  API key stored in " + c.SETTINGS_FILE.string() + " (readable only by you).");
  }
  return {api_url, api_key, workspace_id};
}

std::string _get_api_key_from_keyring(const std::string& workspace_id) {
  // Gives an empty text without touching the keychain while it is marked unavailable, which is
  // also the state before init_config.
  if (!config().KEYRING_AVAILABLE) return {};
  return keyring().get(workspace_id);
}

}  // namespace vellumgrid::common
