/*
 * Checks how the configuration is put together from defaults, settings.json, environment variables
 * and the keychain, how the interactive set-up writes it back, and how connection records are
 * stored. A fixture test prepares its files and variables first and then calls init_config or
 * reset_config_for_tests, because those calls read the sources. They differ on a corrupt settings
 * file: init_config throws a ConfigError, the reset skips the file. The configuration, the keyring
 * and the input stream are shared by the whole process, so the fixture sets them up and clears
 * them around each of its tests.
 */
#include "common/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "common/env.hpp"
#include "common/keyring.hpp"
#include "common/printer.hpp"
#include "common/terminal.hpp"

namespace fs = std::filesystem;
using namespace vellumgrid::common;

namespace {

// Cleared before and after each fixture test, so that neither the developer's shell nor an earlier
// test decides a value. A new configuration variable belongs in this list too; otherwise one set
// in the shell could change what the default checks see.
const char* const kAttributeVariables[] = {
    "VELLUMGRID_HOME_DIR",
    "VELLUMGRID_SETTINGS_FILE",
    "VELLUMGRID_LOGS_DIR",
    "VELLUMGRID_ARTIFACTS_DIR",
    "VELLUMGRID_BROWSER_PROFILE_DIR",
    "VELLUMGRID_CONNECTIONS_FILE",
    "VELLUMGRID_WORKSPACE_ID",
    "VELLUMGRID_API_URL",
    "VELLUMGRID_API_KEY",
    "VELLUMGRID_MACHINE_ID",
    "VELLUMGRID_CHATGPT_ACCOUNT_ID",
    "VELLUMGRID_HEARTBEAT_INTERVAL_SECONDS",
    "VELLUMGRID_POLL_INTERVAL_SECONDS",
    "VELLUMGRID_POLL_MAX_ERROR_SECONDS",
    "VELLUMGRID_POLL_MAX_IDLE_SECONDS",
    "VELLUMGRID_SYNC_INTERVAL_SECONDS",
    "VELLUMGRID_SYNC_RETRY_INTERVAL_SECONDS",
    "VELLUMGRID_INTEGRATION_LOGIN_URLS",
    "VELLUMGRID_KEYRING_AVAILABLE",
};

// A keychain in memory. Tests own it as a local and hand over a pointer, so it has to be unhooked
// once the test body has ended; TearDown does that.
class FakeKeyring : public Keyring {
public:
  bool can_use = true;
  // When false, set refuses and leaves items as they were, like a keychain that is there but will
  // not store.
  bool store_ok = true;
  std::map<std::string, std::string> items;
  // Counts calls to get, found or not, so a test can prove that the keychain was not even asked,
  // which an empty key alone would not show.
  int lookups = 0;

  bool usable() override { return can_use; }
  std::string get(const std::string& workspace_id) override {
    ++lookups;
    // Uses find rather than the index operator, which would add an empty entry for an unknown
    // workspace.
    const auto it = items.find(workspace_id);
    return it == items.end() ? std::string() : it->second;
  }
  bool set(const std::string& workspace_id, const std::string& key) override {
    if (!store_ok) return false;
    items[workspace_id] = key;
    return true;
  }
};

// Reads the bytes as they are, so files can be compared exactly. A file that cannot be opened
// gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent first, because SetUp names the home directory without creating it. The
// temporary stream closes at the end of the statement, so the content is on disk before the
// configuration is read.
void spit(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The mask drops the file type and keeps the permission and special bits: 0100600 becomes 0600. If
// stat fails, the failure is recorded and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ConfigTest : public ::testing::Test {
protected:
  // The order matters: the variables are cleared, the home directory is pointed at the test's own
  // folder, and then the configuration is reset so that it is built from these values and not from
  // those of the test before. The process id and a random number keep test programs that run side
  // by side apart. The home directory itself is left uncreated, which the defaults test relies on.
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("vg-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(root_);
    home_ = root_ / "home";
    for (const char* name : kAttributeVariables) unset_env(name);
    set_env("VELLUMGRID_HOME_DIR", home_.string());
    reset_config_for_tests();
  }
  // The fake keyring and the input stream were locals of the test body and are gone by now, so the
  // pointers to them are dropped first. The error_code form of remove_all keeps a failed clean-up
  // from throwing.
  void TearDown() override {
    set_keyring_for_tests(nullptr);
    set_input_stream(nullptr);
    for (const char* name : kAttributeVariables) unset_env(name);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the interactive set-up with these lines as the typed answers.
  std::tuple<std::string, std::string, std::string> configure(const std::string& answers, std::string* printed = nullptr) {
    // The answers are one per line, in the order API address, key, workspace. The stream lives in
    // this function, so it is unhooked before the return.
    std::istringstream in(answers);
    set_input_stream(&in);
    // Catches what set-up prints, so that tests can check that the key is not shown.
    CapturePrinter capture;
    auto result = configure_agent_env_interactive();
    set_input_stream(nullptr);
    if (printed != nullptr) *printed = capture.text();
    return result;
  }

  fs::path settings_file() const { return home_ / "settings.json"; }

  fs::path root_;
  fs::path home_;
};

TEST_F(ConfigTest, DefaultsLieUnderTheHomeDirectory) {
  const Config& c = config();
  EXPECT_EQ(c.VELLUMGRID_HOME_DIR, home_);
  EXPECT_EQ(c.LOGS_DIR, home_ / "logs");
  EXPECT_EQ(c.ARTIFACTS_DIR, home_ / "artifacts");
  EXPECT_EQ(c.BROWSER_PROFILE_DIR, home_ / "browser-profile");
  EXPECT_EQ(c.CONNECTIONS_FILE, home_ / "connections.json");
  EXPECT_EQ(c.SETTINGS_FILE, home_ / "settings.json");
  EXPECT_EQ(c.WORKSPACE_ID, "");
  EXPECT_EQ(c.API_KEY, "");
  // The default depends on the machine, so the test asks just that there is one.
  EXPECT_FALSE(c.MACHINE_ID.empty());
  EXPECT_FALSE(c.CHATGPT_ACCOUNT_ID.has_value());
  // One day: 24 * 60 * 60 seconds.
  EXPECT_EQ(c.SYNC_INTERVAL_SECONDS, 86400);
  EXPECT_TRUE(c.INTEGRATION_LOGIN_URLS.empty());
  EXPECT_EQ(c.login_url_for("calendly"), "");
  EXPECT_FALSE(fs::exists(home_)) << "reading the configuration creates nothing";
}

TEST_F(ConfigTest, HomeDirectoryDefaultsToDotVellumgridInTheUsersHome) {
  // SetUp has already pointed the home directory at the test folder and read it, so the variable
  // is removed and the configuration reset to see the built-in default.
  unset_env("VELLUMGRID_HOME_DIR");
  reset_config_for_tests();
  EXPECT_EQ(config().VELLUMGRID_HOME_DIR, home_dir() / ".vellumgrid");
  EXPECT_EQ(config().LOGS_DIR, home_dir() / ".vellumgrid" / "logs");
}

TEST_F(ConfigTest, EnvironmentWinsOverTheSettingsFile) {
  // Some keys are given in the file alone and some also in the environment, so both outcomes can
  // be seen. The unknown SOMETHING_ELSE and the null account id must not make the file invalid.
  spit(settings_file(), R"({
    "API_URL": "http://127.0.0.1:9000", "WORKSPACE_ID": "ws-file", "MACHINE_ID": "box-file",
    "POLL_INTERVAL_SECONDS": 5, "POLL_MAX_IDLE_SECONDS": 90, "SYNC_INTERVAL_SECONDS": 3600,
    "LOGS_DIR": "/tmp/file-logs", "CHATGPT_ACCOUNT_ID": null,
    "INTEGRATION_LOGIN_URLS": {"calendly": "http://127.0.0.1:1/file"}, "SOMETHING_ELSE": 1})");
  set_env("VELLUMGRID_WORKSPACE_ID", "ws-env");
  // Blanks around a number are dropped, so this reads as 2.5.
  set_env("VELLUMGRID_POLL_INTERVAL_SECONDS", " 2.5 ");
  set_env("VELLUMGRID_SYNC_INTERVAL_SECONDS", "7200");
  set_env("VELLUMGRID_ARTIFACTS_DIR", (root_ / "art").string());
  set_env("VELLUMGRID_CHATGPT_ACCOUNT_ID", "acct-1");
  set_env("VELLUMGRID_INTEGRATION_LOGIN_URLS", R"({"openai": "http://127.0.0.1:2/login"})");
  set_env("VELLUMGRID_API_KEY", "key-from-env");
  init_config();

  const Config& c = config();
  EXPECT_EQ(c.API_URL, "http://127.0.0.1:9000");  // file only
  EXPECT_EQ(c.MACHINE_ID, "box-file");
  EXPECT_EQ(c.POLL_MAX_IDLE_SECONDS, 90);
  EXPECT_EQ(c.LOGS_DIR, fs::path("/tmp/file-logs"));
  EXPECT_EQ(c.WORKSPACE_ID, "ws-env");  // environment wins
  EXPECT_EQ(c.POLL_INTERVAL_SECONDS, 2.5);
  EXPECT_EQ(c.SYNC_INTERVAL_SECONDS, 7200);
  EXPECT_EQ(c.ARTIFACTS_DIR, root_ / "art");
  EXPECT_EQ(c.CHATGPT_ACCOUNT_ID, std::optional<std::string>("acct-1"));
  EXPECT_EQ(c.API_KEY, "key-from-env");
  // A map given in the environment replaces the stored one.
  EXPECT_EQ(c.login_url_for("openai"), "http://127.0.0.1:2/login");
  EXPECT_EQ(c.login_url_for("calendly"), "");
  // Directories not set anywhere still follow the home directory.
  EXPECT_EQ(c.BROWSER_PROFILE_DIR, home_ / "browser-profile");
}

TEST_F(ConfigTest, ValuesHoldBeforeInitConfigAndAssignmentsStick) {
  spit(settings_file(), R"({"LOGS_DIR": "/tmp/early-logs"})");
  set_env("VELLUMGRID_WORKSPACE_ID", "ws-early");
  reset_config_for_tests();  // what a program sees on first use, before init_config
  EXPECT_EQ(config().LOGS_DIR, fs::path("/tmp/early-logs"));
  EXPECT_EQ(config().WORKSPACE_ID, "ws-early");

  init_config();
  // config() gives a reference to one shared object. Assigning through it changes what later calls
  // see, and a later call does not read the sources again.
  config().WORKSPACE_ID = "assigned";
  config().SYNC_INTERVAL_SECONDS = 600;
  EXPECT_EQ(config().WORKSPACE_ID, "assigned");
  EXPECT_EQ(config().SYNC_INTERVAL_SECONDS, 600);
}

// This variable is more lenient than those in the next test: a bad value is dropped instead of
// raising an error. The result is then the file's 3600, not the built-in 86400, so just the
// variable is skipped and the usual order goes on.
TEST_F(ConfigTest, SyncIntervalVariableThatIsNoPositiveWholeNumberIsIgnored) {
  spit(settings_file(), R"({"SYNC_INTERVAL_SECONDS": 3600})");
  for (const char* text : {"abc", "0", "-5", "1.5", "   "}) {
    SCOPED_TRACE(text);
    set_env("VELLUMGRID_SYNC_INTERVAL_SECONDS", text);
    init_config();
    EXPECT_EQ(config().SYNC_INTERVAL_SECONDS, 3600);
  }
  // Blanks and a leading plus sign are accepted, so this gives 900.
  set_env("VELLUMGRID_SYNC_INTERVAL_SECONDS", " +900 ");
  init_config();
  EXPECT_EQ(config().SYNC_INTERVAL_SECONDS, 900);
}

TEST_F(ConfigTest, BadEnvironmentValueNamesTheVariableButNotTheValue) {
  struct Case {
    const char* variable;
    const char* value;
  };
  // Several values carry the word "secret", so an error message that quoted the value would be
  // caught by the search below. The others cover numbers out of range and JSON of the wrong shape.
  const Case cases[] = {
      {"VELLUMGRID_POLL_INTERVAL_SECONDS", "often-secret"},
      {"VELLUMGRID_HEARTBEAT_INTERVAL_SECONDS", "-1"},
      {"VELLUMGRID_POLL_MAX_ERROR_SECONDS", "nan"},
      {"VELLUMGRID_INTEGRATION_LOGIN_URLS", "not-json-secret"},
      {"VELLUMGRID_INTEGRATION_LOGIN_URLS", R"({"calendly": 5})"},
      {"VELLUMGRID_KEYRING_AVAILABLE", "maybe-secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + std::string("=") + c.value);
    set_env(c.variable, c.value);
    try {
      init_config();
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.variable), std::string::npos) << what;
      EXPECT_EQ(what.find("secret"), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    // The variable is removed before the next round, which would otherwise fail on this one
    // instead of its own. The reset then shows that the failed start leaves nothing behind that
    // blocks a later one.
    unset_env(c.variable);
    EXPECT_NO_THROW(reset_config_for_tests());
  }
}

TEST_F(ConfigTest, CorruptSettingsFileIsOneClearErrorAndIsLeftAlone) {
  // All but the last case hold a key, so a message that quoted any of the content around the fault
  // would give itself away.
  const std::string cases[] = {
      R"({"API_KEY": "sk-very-secret", "WORKSPACE_ID": )",       // cut short
      R"({"API_KEY": "sk-very-secret" "API_URL": "x"})",         // broken
      R"(["sk-very-secret"])",                                   // not an object
      R"({"API_KEY": "sk-very-secret", "POLL_INTERVAL_SECONDS": "5"})",  // wrong type
      R"({"API_KEY": "sk-very-secret", "SYNC_INTERVAL_SECONDS": 1.5})",
      R"({"API_KEY": "sk-very-secret", "INTEGRATION_LOGIN_URLS": ["x"]})",
      "\xff\xfe{",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    spit(settings_file(), content);
    try {
      init_config();
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(settings_file().string()), std::string::npos) << what;
      EXPECT_EQ(what.find("sk-very-secret"), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    // Set-up refuses before asking anything, and nothing is written.
    std::istringstream in("http://127.0.0.1:1\nnew-key\nws\n");
    // The answers are complete and valid, so set-up could finish if it got as far as asking. That
    // it throws shows that the stored file is checked first.
    set_input_stream(&in);
    EXPECT_THROW(configure_agent_env_interactive(), ConfigError);
    set_input_stream(nullptr);
    EXPECT_EQ(slurp(settings_file()), content);
    // The settings file is the one entry allowed in the home directory; a leftover temporary file
    // would make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1) << "no temp files left";
    // Before init_config a corrupt file is skipped rather than fatal.
    EXPECT_NO_THROW(reset_config_for_tests());
  }
}

TEST_F(ConfigTest, CorruptSettingsErrorGivesThePosition) {
  spit(settings_file(), "{\n  \"API_URL\": \"x\",\n  oops\n}");
  try {
    init_config();
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Corrupt settings file " + settings_file().string() + ": not valid JSON (line 3, column 3)");
  }
}

TEST_F(ConfigTest, InteractiveSetupWithoutKeychainKeepsTheKeyInAPrivateSettingsFile) {
  set_env("VELLUMGRID_KEYRING_AVAILABLE", "false");
  init_config();
  std::string printed;
  // The blanks around the address are typed on purpose; the stored value has to come without them.
  const auto [url, key, ws] = configure(" http://127.0.0.1:8123 \nsk-test-key-123\nws-42\n", &printed);
  EXPECT_EQ(url, "http://127.0.0.1:8123");
  EXPECT_EQ(key, "sk-test-key-123");
  EXPECT_EQ(ws, "ws-42");
  EXPECT_EQ(printed.find("sk-test-key-123"), std::string::npos) << printed;

  EXPECT_EQ(mode_of(settings_file()), 0600);
  const json stored = json::parse(slurp(settings_file()));
  EXPECT_EQ(stored["API_URL"], "http://127.0.0.1:8123");
  EXPECT_EQ(stored["WORKSPACE_ID"], "ws-42");
  EXPECT_EQ(stored["API_KEY"], "sk-test-key-123");
  // Set-up also updates the configuration in memory, so the new key holds without another
  // init_config.
  EXPECT_EQ(config().API_KEY, "sk-test-key-123");

  // A later start reads them back.
  set_env("VELLUMGRID_KEYRING_AVAILABLE", "0");
  // Builds the configuration anew, so the values below come from the file and not from memory. "0"
  // switches the keychain off just as "false" does.
  init_config();
  EXPECT_EQ(config().API_URL, "http://127.0.0.1:8123");
  EXPECT_EQ(config().API_KEY, "sk-test-key-123");
  EXPECT_EQ(config().WORKSPACE_ID, "ws-42");
}

TEST_F(ConfigTest, InteractiveSetupKeepsCurrentValuesOnEmptyAnswersAndOtherSettings) {
  set_env("VELLUMGRID_KEYRING_AVAILABLE", "false");
  spit(settings_file(), R"({"API_URL": "http://127.0.0.1:7", "WORKSPACE_ID": "ws-old", "API_KEY": "old-key",
                            "POLL_INTERVAL_SECONDS": 3})");
  ::chmod(settings_file().c_str(), 0644);
  // The file was made readable for others just before, so the 0600 at the end shows that rewriting
  // narrows the mode of an existing file, not just that a new one starts out private.
  init_config();
  std::string printed;
  // Three empty answers keep all three stored values. The prompt shows the current address in
  // brackets, but the current key must not appear that way.
  const auto [url, key, ws] = configure("\n\n\n", &printed);
  EXPECT_EQ(url, "http://127.0.0.1:7");
  EXPECT_EQ(key, "old-key");
  EXPECT_EQ(ws, "ws-old");
  EXPECT_NE(printed.find("[http://127.0.0.1:7]"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("old-key"), std::string::npos) << printed;
  const json stored = json::parse(slurp(settings_file()));
  // Set-up does not ask for this setting, so it has to carry it over from the old file when it
  // writes the new one.
  EXPECT_EQ(stored["POLL_INTERVAL_SECONDS"], 3);
  EXPECT_EQ(stored["API_KEY"], "old-key");
  EXPECT_EQ(mode_of(settings_file()), 0600) << "a rewritten settings file holding a key is private";
}

TEST_F(ConfigTest, InteractiveSetupStopsAtEndOfInputWithoutWriting) {
  set_env("VELLUMGRID_KEYRING_AVAILABLE", "false");
  init_config();
  // One answer out of three: the input ends when the key is due. The address already given must
  // not be stored on its own.
  std::istringstream in("http://127.0.0.1:1\n");
  set_input_stream(&in);
  CapturePrinter capture;
  EXPECT_THROW(configure_agent_env_interactive(), ConfigError);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(ConfigTest, UsableKeychainHoldsTheKeyInsteadOfTheFile) {
  FakeKeyring keychain;
  // Comes before init_config, which decides from the keyring whether KEYRING_AVAILABLE holds.
  set_keyring_for_tests(&keychain);
  // A key left in the file from an earlier set-up has to disappear once the keychain holds the new
  // one.
  spit(settings_file(), R"({"API_KEY": "stale-key"})");
  init_config();
  ASSERT_TRUE(config().KEYRING_AVAILABLE);
  std::string printed;
  configure("http://127.0.0.1:5\nsk-in-keychain\nws-7\n", &printed);
  // The key is filed under the workspace typed in the same set-up, so it can be stored only after
  // the last answer is known.
  EXPECT_EQ(keychain.items["ws-7"], "sk-in-keychain");
  const std::string content = slurp(settings_file());
  EXPECT_EQ(content.find("sk-in-keychain"), std::string::npos) << content;
  EXPECT_EQ(content.find("stale-key"), std::string::npos) << "no key left in the clear";
  EXPECT_EQ(printed.find("sk-in-keychain"), std::string::npos);

  // The next start takes the key from the keychain for the stored workspace.
  init_config();
  // The key is no longer in the file. It is found through the workspace id ws-7, which is.
  EXPECT_EQ(config().API_KEY, "sk-in-keychain");
  EXPECT_EQ(_get_api_key_from_keyring("ws-7"), "sk-in-keychain");
  EXPECT_EQ(_get_api_key_from_keyring("other"), "");
}

TEST_F(ConfigTest, KeychainThatRefusesTheKeyFallsBackToThePrivateFile) {
  FakeKeyring keychain;
  // The keychain counts as usable at the start and refuses later, when the key is stored. Set-up
  // therefore has to look at the result of set, or the key would be lost.
  keychain.store_ok = false;
  set_keyring_for_tests(&keychain);
  init_config();
  configure("http://127.0.0.1:5\nsk-fallback\nws-8\n");
  EXPECT_EQ(json::parse(slurp(settings_file()))["API_KEY"], "sk-fallback");
  EXPECT_EQ(mode_of(settings_file()), 0600);
}

TEST_F(ConfigTest, KeychainSwitchedOffIsNeverAsked) {
  FakeKeyring keychain;
  // With no workspace configured the id is empty, so this is the entry a lookup would find if the
  // keychain were asked after all.
  keychain.items[""] = "should-not-be-read";
  set_keyring_for_tests(&keychain);
  set_env("VELLUMGRID_KEYRING_AVAILABLE", "false");
  init_config();
  EXPECT_FALSE(config().KEYRING_AVAILABLE);
  EXPECT_EQ(config().API_KEY, "");
  EXPECT_EQ(_get_api_key_from_keyring(""), "");
  EXPECT_EQ(keychain.lookups, 0);
}

// The real libsecret, with a session bus address where nothing listens: the Secret
// Service cannot be reached, so the keychain is not usable and the key goes to the file.
TEST_F(ConfigTest, UnreachableSecretServiceMeansNoKeychain) {
  set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
  // The runtime directory and the display are other ways to find or start a session bus, so they
  // are taken away along with the address.
  set_env("XDG_RUNTIME_DIR", root_.string());
  unset_env("DISPLAY");
  init_config();
  EXPECT_FALSE(config().KEYRING_AVAILABLE);
  EXPECT_EQ(_get_api_key_from_keyring("ws"), "");
  configure("http://127.0.0.1:5\nsk-no-keychain\nws\n");
  EXPECT_EQ(json::parse(slurp(settings_file()))["API_KEY"], "sk-no-keychain");
  EXPECT_EQ(mode_of(settings_file()), 0600);
}

// Runs inside a D-Bus session with gnome-keyring (see CMakeLists.txt); skipped elsewhere.
TEST_F(ConfigTest, RealKeychainHoldsTheKey) {
  // Without this guard the test would write its key into whatever keychain the developer's own
  // session offers.
  if (!get_env("VG_REAL_KEYCHAIN")) GTEST_SKIP() << "needs a session with a Secret Service";
  init_config();
  ASSERT_TRUE(config().KEYRING_AVAILABLE);
  std::string printed;
  configure("http://127.0.0.1:5\nsk-real-keychain\nws-real\n", &printed);
  EXPECT_NE(printed.find("system keychain"), std::string::npos) << printed;
  const std::string content = slurp(settings_file());
  EXPECT_EQ(content.find("sk-real-keychain"), std::string::npos) << content;

  init_config();
  EXPECT_EQ(config().WORKSPACE_ID, "ws-real");
  EXPECT_EQ(config().API_KEY, "sk-real-keychain");
  EXPECT_EQ(_get_api_key_from_keyring("ws-real"), "sk-real-keychain");
  EXPECT_EQ(_get_api_key_from_keyring("ws-other"), "");

  // Set-up again with a new key replaces the stored one.
  configure("\nsk-second\n\n");
  // The empty answers kept the address and the workspace, so the second key went under the same
  // id, ws-real, and took the place of the first.
  EXPECT_EQ(_get_api_key_from_keyring("ws-real"), "sk-second");
}

TEST_F(ConfigTest, EnsureDirsCreatesTheDirectories) {
  // Neither this directory nor its parent exists yet, so ensure_dirs has to create the whole path,
  // outside the home directory as well.
  set_env("VELLUMGRID_LOGS_DIR", (root_ / "elsewhere" / "logs").string());
  init_config();
  ensure_dirs();
  for (const fs::path& dir : {home_, root_ / "elsewhere" / "logs", home_ / "artifacts", home_ / "browser-profile"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  // A second call finds the directories in place and must accept that, so a program can call it at
  // each start.
  EXPECT_NO_THROW(ensure_dirs());
}

TEST_F(ConfigTest, ConnectionsRoundTripKeepsWholeRecordsOrderAndRepeats) {
  EXPECT_EQ(load_connections(), json::array()) << "none stored";
  // The records hold what a stricter store might lose: a repeated record, one without an id,
  // unknown nested fields, non-ASCII text, a number beyond 32 bits and keys in differing order.
  const json records = json::parse(R"([
    {"connection_id": "c2", "name": "Zeta — ünï", "integration_key": "calendly", "default_url": "http://127.0.0.1:1/a",
     "extra": {"nested": [1, 2.5, null, true]}, "big": 12345678901234},
    {"name": "no id"},
    {"connection_id": "c2", "name": "Zeta — ünï", "integration_key": "calendly", "default_url": "http://127.0.0.1:1/a",
     "extra": {"nested": [1, 2.5, null, true]}, "big": 12345678901234},
    {"integration_key": "ChatGPT", "connection_id": "c1"}
  ])");
  save_connections(records);
  EXPECT_EQ(mode_of(config().CONNECTIONS_FILE), 0600);
  const json loaded = load_connections();
  // Comparing the dumped text rather than the values also catches a change in the order of keys.
  EXPECT_EQ(loaded.dump(), records.dump());

  const json metadata = get_connection_metadata();
  // The two c2 records become one entry, the record without an id is left out, and c1, which has
  // no default_url, gets an empty one. The entries follow the order in which the ids first appear.
  EXPECT_EQ(metadata.dump(), R"({"c2":{"default_url":"http://127.0.0.1:1/a"},"c1":{"default_url":""}})");

  save_connections(json::array());
  EXPECT_EQ(load_connections(), json::array());
}

TEST_F(ConfigTest, CorruptConnectionsFileIsOneClearErrorAndIsLeftAlone) {
  const fs::path file = config().CONNECTIONS_FILE;
  // In turn: cut short, a single record instead of a list, a list of things that are not records,
  // and null. The last three are valid JSON, so parsing alone would let them through.
  for (const std::string content : {"[{\"connection_id\": \"c1\"", "{\"connection_id\": \"c1\"}", "[1, 2]", "null"}) {
    SCOPED_TRACE(content);
    spit(file, content);
    try {
      load_connections();
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(file.string()), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    EXPECT_THROW(get_connection_metadata(), ConfigError);
    EXPECT_EQ(slurp(file), content);
  }
  // Blank is treated like a missing file, unlike the text null above, which is an error.
  spit(file, "  \n");
  EXPECT_EQ(load_connections(), json::array()) << "a blank file holds no records";
}

TEST_F(ConfigTest, SaveConnectionsRefusesSomethingThatIsNoListOfRecords) {
  // A bad argument is the caller's mistake, so it has its own type instead of the ConfigError used
  // for bad files. The check comes before anything is written: no file exists afterwards.
  EXPECT_THROW(save_connections(json::object()), std::invalid_argument);
  EXPECT_THROW(save_connections(json::array({1})), std::invalid_argument);
  EXPECT_FALSE(fs::exists(config().CONNECTIONS_FILE));
}

// Outer blanks and letter case do not count, and chatgpt is a second name for openai. Other names,
// such as linear, pass through, and an empty key stays empty.
TEST(NormalizeIntegrationKey, KeysOfOneIntegrationGiveOneValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"calendly", "calendly"}, {"Calendly", "calendly"}, {"  CALENDLY ", "calendly"},
      {"openai", "openai"},     {"OpenAI", "openai"},     {"chatgpt", "openai"},
      {"ChatGPT", "openai"},    {"linear", "linear"},     {"", ""},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(normalize_integration_key(raw), expected) << raw;
}

}  // namespace
