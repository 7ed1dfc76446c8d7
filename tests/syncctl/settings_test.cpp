// Sync env file, app list, interval and address settings.
#include <gtest/gtest.h>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/printer.hpp"
#include "common/process.hpp"
#include "sync_home.hpp"
#include "syncctl/settings.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;

using common::get_env;
using common::set_env;
using common::unset_env;
using Keys = std::vector<std::string>;
// Expected result wherever a choice falls back to all apps. The tests compare whole vectors, so
// the alphabetical order here is part of what they check.
const Keys kAll = {"calendly", "chatgpt", "linear"};

// The settings under test live in process-wide state: environment variables, common::config() and
// the env file under paths(). Each test therefore sets or unsets the variables its result depends
// on before it calls the code.
class SettingsTest : public vgsync::SyncHomeTest {};

TEST_F(SettingsTest, StoredAppListParsing) {
  struct Case {
    std::optional<std::string> raw;
    Keys want;
  };
  // The stored list is read leniently: names are split at commas, trimmed, matched without regard
  // to case, and unknown ones are dropped. "LiNeAr, CALENDLY ,linear,zoom" loses zoom and the
  // second linear and comes back in fixed order as calendly, linear. If no known name remains, as
  // with "zoom" or ",,,", the result is all apps.
  const Case cases[] = {
      {std::nullopt, kAll},
      {"", kAll},
      {",,,", kAll},
      {"all", kAll},
      {"zoom", kAll},
      {"LiNeAr, CALENDLY ,linear,zoom", {"calendly", "linear"}},
      {"chatgpt linear", kAll},  // a blank is no separator here
      {"linear,chatgpt", {"chatgpt", "linear"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_parse_sync_apps_env(c.raw), c.want) << (c.raw ? *c.raw : "<unset>");
  }
  // One known name in the variable must give that name alone, which sets it apart from the
  // fallback to all apps.
  set_env("VELLUMGRID_SYNC_APPS", "linear");
  EXPECT_EQ(get_configured_sync_apps(), Keys{"linear"});
}

TEST_F(SettingsTest, TypedSetupSelection) {
  struct Case {
    std::string raw;
    std::optional<Keys> want;
  };
  // A typed answer is judged more strictly than a stored list. Blanks separate names as commas do,
  // but one unknown name refuses the whole answer: "linear zoom" gives nullopt, where the stored
  // form would drop zoom. "all" counts only when it stands alone, so "all, linear" is refused too.
  const Case cases[] = {
      {"", kAll},
      {"   ", kAll},
      {"ALL", kAll},
      {", ,\t,", kAll},
      {"all, linear", std::nullopt},
      {"linear zoom", std::nullopt},
      {"ChatGPT", Keys{"chatgpt"}},
      {"linear calendly", Keys{"calendly", "linear"}},
      {"chatgpt linear", Keys{"chatgpt", "linear"}},
      {"Linear,,calendly linear", Keys{"calendly", "linear"}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_setup_app_selection(c.raw), c.want) << "[" << c.raw << "]";
}

TEST_F(SettingsTest, IntervalFromVariableOrConfiguration) {
  // The configured value differs from each valid number in the table, so a result of 86400 can
  // only mean the fallback was taken.
  common::config().SYNC_INTERVAL_SECONDS = 86400;
  struct Case {
    std::optional<std::string> raw;
    long long want;
  };
  // A whole number above zero is accepted, with blanks around it or a plus sign in front: " 7200 "
  // gives 7200 and "+90" gives 90. Zero, negative numbers, fractions and text fall back to the
  // configuration instead of raising an error.
  const Case cases[] = {
      {std::nullopt, 86400}, {"", 86400},   {" 7200 ", 7200}, {"60", 60},     {"+90", 90},
      {"0", 86400},          {"-5", 86400}, {"abc", 86400},   {"1.5", 86400}, {"   ", 86400},
  };
  for (const auto& c : cases) {
    // An absent variable and an empty one are different states, so the nullopt row has to unset it
    // rather than store an empty string.
    if (c.raw)
      set_env("VELLUMGRID_SYNC_INTERVAL_SECONDS", *c.raw);
    else
      unset_env("VELLUMGRID_SYNC_INTERVAL_SECONDS");
    EXPECT_EQ(_current_interval_seconds(), c.want) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST_F(SettingsTest, AddressNormalisation) {
  // This fallback address ends in a slash on purpose: the blank input below must return it without
  // the slash, so the fallback is normalised as well.
  set_env("VELLUMGRID_SYNC_APP_URL", "http://127.0.0.1:8123/");
  // An address without a scheme gets https, even though the fallback set above uses http.
  EXPECT_EQ(_normalize_app_url("app.example.test/"), "https://app.example.test");
  EXPECT_EQ(_normalize_app_url("  http://127.0.0.1:5000//  "), "http://127.0.0.1:5000");
  EXPECT_EQ(_normalize_app_url("HTTP://Host.Test/path/"), "HTTP://Host.Test/path");
  EXPECT_EQ(_normalize_app_url("   "), "http://127.0.0.1:8123");
}

TEST_F(SettingsTest, WriterGivesFourExportLinesWithOwnerOnlyMode) {
  // The order is deliberately not the fixed one: the file must list calendly first.
  set_env("VELLUMGRID_SYNC_APPS", "linear,calendly");
  set_env("VELLUMGRID_SYNC_INTERVAL_SECONDS", "7200");
  // A file left over with loose permissions and other content is replaced whole.
  write(paths().SYNC_ENV_FILE, "stale\n");
  fs::permissions(paths().SYNC_ENV_FILE, fs::perms::all);
  // An empty app list and an absent interval mean "not given", so the writer takes both from the
  // environment set above: 7200 and the two apps.
  _persist_sync_env("ws-1", "http://127.0.0.1:5000", {.sync_apps = Keys{}, .sync_interval_seconds = std::nullopt});
  EXPECT_EQ(read(paths().SYNC_ENV_FILE),
            "export VELLUMGRID_WORKSPACE_ID=\"ws-1\"\n"
            "export VELLUMGRID_SYNC_APP_URL=\"http://127.0.0.1:5000\"\n"
            "export VELLUMGRID_SYNC_INTERVAL_SECONDS=\"7200\"\n"
            "export VELLUMGRID_SYNC_APPS=\"calendly,linear\"\n");
  // The old file had mode 0777, so this shows that the mode comes from the writer and is not
  // inherited from the file it replaces.
  EXPECT_EQ(mode_of(paths().SYNC_ENV_FILE), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths().SYNC_CONFIG_DIR), fs::directory_iterator()), 1);

  // The environment still holds 7200 and two apps here; values passed explicitly must win over it.
  _persist_sync_env("ws-2", "u", {.sync_apps = Keys{"chatgpt"}, .sync_interval_seconds = 600});
  EXPECT_NE(read(paths().SYNC_ENV_FILE).find("SECONDS=\"600\"\nexport VELLUMGRID_SYNC_APPS=\"chatgpt\"\n"),
            std::string::npos);
}

TEST_F(SettingsTest, WriterRefusesLineBreaksAndNulAndKeepsTheOldFile) {
  _persist_sync_env("good", "http://127.0.0.1:5000");
  const std::string before = read(paths().SYNC_ENV_FILE);
  // The third value is built with an explicit length of 4, because the plain literal would end at
  // the NUL and give just "ws". A line break is refused since the loader takes the file line by
  // line and would see one value as two lines.
  const std::string bad[] = {"ws\nexport EVIL=1", "ws\r", std::string("ws\0x", 4)};
  for (const auto& value : bad) {
    // A try block is used rather than EXPECT_THROW because the message must name the variable at
    // fault. ADD_FAILURE does not throw, so an accepted value is reported and the loop goes on.
    try {
      _persist_sync_env(value, "http://127.0.0.1:5000");
      ADD_FAILURE() << "accepted a workspace id with a control character";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), "VELLUMGRID_WORKSPACE_ID cannot hold a line break or NUL character");
    }
    // The address is held to the same rule as the workspace id, here with a good id so that the
    // address alone causes the refusal.
    EXPECT_THROW(_persist_sync_env("ws", "http://x/\n"), SettingsError);
  }
  // After six refused calls the file must be byte for byte the same, so the values have to be
  // checked before the old file is touched.
  EXPECT_EQ(read(paths().SYNC_ENV_FILE), before);
}

TEST_F(SettingsTest, CurrentStatePrefersTheEnvironment) {
  common::config().WORKSPACE_ID = "from-config";
  // The address is normalised on its way to the file: the missing scheme becomes https and the
  // closing slash goes. The workspace id has no variable yet and comes from the configuration.
  set_env("VELLUMGRID_SYNC_APP_URL", "127.0.0.1:7000/");
  _persist_current_sync_state();
  std::string text = read(paths().SYNC_ENV_FILE);
  EXPECT_NE(text.find("WORKSPACE_ID=\"from-config\"\n"), std::string::npos);
  EXPECT_NE(text.find("APP_URL=\"https://127.0.0.1:7000\"\n"), std::string::npos);

  // The variable now wins over "from-config", and the blanks around its value are trimmed before
  // writing.
  set_env("VELLUMGRID_WORKSPACE_ID", "  from-env ");
  _persist_current_sync_state();
  EXPECT_NE(read(paths().SYNC_ENV_FILE).find("WORKSPACE_ID=\"from-env\"\n"), std::string::npos);

  // With both sources empty the line is still written, with an empty value. A search by rfind from
  // position 0 matches at the very start of the text only, so this also fixes the workspace id as
  // the first line.
  unset_env("VELLUMGRID_WORKSPACE_ID");
  common::config().WORKSPACE_ID = "";
  _persist_current_sync_state();
  EXPECT_EQ(read(paths().SYNC_ENV_FILE).rfind("export VELLUMGRID_WORKSPACE_ID=\"\"\n", 0), 0u);
}

TEST_F(SettingsTest, StoringAnAppListNeedsOneKnownApp) {
  // Duplicates are merged and the order is fixed before storing, and the result goes to both the
  // environment and the file, so that the running process and later ones agree.
  _set_configured_sync_apps({"linear", "calendly", "linear"});
  EXPECT_EQ(get_env("VELLUMGRID_SYNC_APPS"), "calendly,linear");
  EXPECT_NE(read(paths().SYNC_ENV_FILE).find("export VELLUMGRID_SYNC_APPS=\"calendly,linear\"\n"), std::string::npos);
  const std::string before = read(paths().SYNC_ENV_FILE);
  // Names must match exactly here: "Linear" is refused, although both parsers above would accept
  // it. Each bad list has no known app, which is the condition for the error.
  for (const Keys& bad : {Keys{}, Keys{"Linear"}, Keys{"zoom"}}) {
    try {
      _set_configured_sync_apps(bad);
      ADD_FAILURE() << "stored an empty app list";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), "At least one sync app must be configured.");
    }
  }
  // A refused list must leave the variable and the file as the last good call set them.
  EXPECT_EQ(get_env("VELLUMGRID_SYNC_APPS"), "calendly,linear");
  EXPECT_EQ(read(paths().SYNC_ENV_FILE), before);
}

TEST_F(SettingsTest, LoaderReadsHandWrittenFilesAndNeverOverridesTheEnvironment) {
  set_env("VELLUMGRID_SYNC_APPS", "");  // set, even empty: the file does not change it
  // Lines without an equals sign or without a name are skipped silently, and "export" is optional.
  // Blanks outside quotes are trimmed, those inside kept. In double quotes a backslash disappears
  // before a quote, dollar, backtick or backslash but stays before other characters, so \n remains
  // two characters. The closing quote is the last one, so abc\" in quotes gives abc".
  write(paths().SYNC_ENV_FILE,
        "# comment\r\n"
        "\n"
        "no equals sign\n"
        "PLAIN_NAME=plain value \n"
        "export SINGLE='single quoted'\n"
        "export VELLUMGRID_SYNC_APPS=\"linear\"\n"
        "export   =nameless\n"
        "export WITH_EQ=\"a=b=c\"\n"
        "export SPACES=  \"  inner  \"  \n"
        "export FIRST=\"one\"\n"
        "export FIRST=\"two\"\n"
        "export ESCAPED=\"q\\\"d\\$x\\`b\\\\s\\n\"\n"
        "export TRAILING_ESCAPED=\"abc\\\"\"\n");
  // The loader leaves a variable alone once it is set, so values from outside the test would hide
  // what the file holds.
  for (const char* n : {"PLAIN_NAME", "SINGLE", "WITH_EQ", "SPACES", "FIRST", "ESCAPED", "TRAILING_ESCAPED"})
    unset_env(n);
  common::CapturePrinter out;
  _load_sync_env_into_environ();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(get_env("PLAIN_NAME"), "plain value");
  EXPECT_EQ(get_env("SINGLE"), "single quoted");
  EXPECT_EQ(get_env("VELLUMGRID_SYNC_APPS"), "");
  EXPECT_EQ(get_env("WITH_EQ"), "a=b=c");
  EXPECT_EQ(get_env("SPACES"), "  inner  ");
  // The first of two lines for one name wins, in keeping with the rule that a variable already set
  // is left as it is.
  EXPECT_EQ(get_env("FIRST"), "one");
  EXPECT_EQ(get_env("ESCAPED"), "q\"d$x`b\\s\\n");
  EXPECT_EQ(get_env("TRAILING_ESCAPED"), "abc\"");
  // These variables were set by the loader in the test's own process and would otherwise stay
  // there for later tests.
  for (const char* n : {"PLAIN_NAME", "SINGLE", "WITH_EQ", "SPACES", "FIRST", "ESCAPED", "TRAILING_ESCAPED"})
    unset_env(n);
}

TEST_F(SettingsTest, LoaderWarnsOnAnUnreadableFileAndGoesOn) {
  // A directory cannot be read as a file by any user, root included, while taking away permissions
  // would not stop root.
  fs::create_directories(paths().SYNC_ENV_FILE);  // a directory where the file should be
  common::CapturePrinter out;
  _load_sync_env_into_environ();
  // The check covers the start of the warning and leaves the reason after it open.
  EXPECT_EQ(out.text().rfind("WARNING: Could not load sync env file: ", 0), 0u) << out.text();
  fs::remove(paths().SYNC_ENV_FILE);
  out.clear();
  _load_sync_env_into_environ();  // no file: silent
  EXPECT_EQ(out.text(), "");
}

// Values that a shell would expand or split, written by the program, sourced by a real
// zsh and read back by the program's own loader: all three must agree, and nothing runs.
TEST_F(SettingsTest, HostileValuesSurviveZshAndTheLoaderUnchanged) {
  // Several values below carry a touch command for this path, so the file appears if any part of a
  // value is run.
  const fs::path marker = home() / "ran";
  // Besides expansions, the list has values that strain the quoting itself: one ends in a
  // backslash, which would swallow the closing quote if it were not escaped, and one holds all
  // four characters that need a backslash.
  const std::vector<std::string> values = {
      "plain",
      "two  words ",
      "quo\"te",
      "dollar $HOME ${HOME} $(touch " + marker.string() + ")",
      "back`touch " + marker.string() + "`quote",
      "back\\slash\\",
      "\\\"$`",
      "semi; touch " + marker.string() + " && echo & <in >out | pipe",
      "bang !! % ^ * ? [a] ~user #hash",
      "unicode \xc3\xa9\xe2\x80\x94\xf0\x9f\x99\x82",
      "'single quoted'",
      "it's",
      "",
  };
  for (const auto& workspace : values) {
    SCOPED_TRACE(workspace);
    // The address carries the same text, so each value passes through two lines of the file.
    const std::string url = "http://127.0.0.1:5000/" + workspace;
    _persist_sync_env(workspace, url, {.sync_apps = Keys{"calendly", "linear"}, .sync_interval_seconds = 900});

    // The word after the script becomes $0 and the file path $1, so the path needs no quoting
    // inside the script. Each value is printed with a NUL after it: a shell variable passed
    // through the environment cannot contain one, so blanks, quotes and empty values cannot blur
    // where a value ends.
    const auto r = common::run_process(
        {"zsh", "-c",
         "source \"$1\" && printf '%s\\0' \"$VELLUMGRID_WORKSPACE_ID\" \"$VELLUMGRID_SYNC_APP_URL\" "
         "\"$VELLUMGRID_SYNC_INTERVAL_SECONDS\" \"$VELLUMGRID_SYNC_APPS\"",
         "zsh", paths().SYNC_ENV_FILE.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, workspace + std::string(1, '\0') + url + std::string(1, '\0') + "900" + std::string(1, '\0') +
                         "calendly,linear" + std::string(1, '\0'));
    EXPECT_EQ(r.err, "");

    // Both must be unset first. The loader skips variables that are already set, so leftovers from
    // the previous round would be compared instead of the file's content.
    unset_env("VELLUMGRID_WORKSPACE_ID");
    unset_env("VELLUMGRID_SYNC_APP_URL");
    _load_sync_env_into_environ();
    EXPECT_EQ(get_env("VELLUMGRID_WORKSPACE_ID"), workspace);
    EXPECT_EQ(get_env("VELLUMGRID_SYNC_APP_URL"), url);
    // The loader also filled in these two from the file; they are cleared so that they do not
    // outlast the round.
    unset_env("VELLUMGRID_SYNC_INTERVAL_SECONDS");
    unset_env("VELLUMGRID_SYNC_APPS");
  }
  EXPECT_FALSE(fs::exists(marker));
}

// Lines as a person or an older version of the program may have left them, sourced by a
// real zsh (as the background job does) and read by the program's loader: both must
// see the same value.
TEST_F(SettingsTest, LoaderReadsQuotesAsZshDoes) {
  struct Case {
    std::string line;
    std::string value;
  };
  // One expected value serves for both readers. Single quotes keep everything as it stands, so
  // 'a\"b $x' keeps its backslash and dollar, while double quotes resolve \" and \$. Just the
  // outer pair is removed: "'ws'" gives 'ws' with its single quotes.
  const Case cases[] = {
      {"export VELLUMGRID_WORKSPACE_ID='ws'", "ws"},
      {"VELLUMGRID_WORKSPACE_ID='two words'", "two words"},
      {"export VELLUMGRID_WORKSPACE_ID=\"'ws'\"", "'ws'"},
      {"export VELLUMGRID_WORKSPACE_ID=\"it's\"", "it's"},
      {"export VELLUMGRID_WORKSPACE_ID=\"'\"", "'"},
      {"export VELLUMGRID_WORKSPACE_ID='say \"hi\"'", "say \"hi\""},
      {"export VELLUMGRID_WORKSPACE_ID='a\\\"b $x'", "a\\\"b $x"},
      {"export VELLUMGRID_WORKSPACE_ID=\"q\\\"'\\$'\"", "q\"'$'"},
      {"export VELLUMGRID_WORKSPACE_ID=plain", "plain"},
      {"export VELLUMGRID_WORKSPACE_ID=\"\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    write(paths().SYNC_ENV_FILE, c.line + "\n");
    // Sourcing and printing happen in the same shell, so the row without "export" is visible to
    // printf as well.
    const auto r = common::run_process(
        {"zsh", "-c", "source \"$1\" && printf '%s' \"$VELLUMGRID_WORKSPACE_ID\"", "zsh", paths().SYNC_ENV_FILE.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.value);
    // As above, the loader would keep a value that is already set, here the one from the previous
    // row.
    unset_env("VELLUMGRID_WORKSPACE_ID");
    _load_sync_env_into_environ();
    EXPECT_EQ(get_env("VELLUMGRID_WORKSPACE_ID"), c.value);
  }
  unset_env("VELLUMGRID_WORKSPACE_ID");
}

}  // namespace
}  // namespace vellumgrid::syncctl
