// target, apps and interval, in process: what they print, their exit statuses, and what
// they leave in the running process and in the sync env file.
#include <gtest/gtest.h>

#include <sstream>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/printer.hpp"
#include "common/terminal.hpp"
#include "fake_programs.hpp"
#include "sync_home.hpp"
#include "syncctl/commands.hpp"
#include "syncctl/program.hpp"
#include "syncctl/settings.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Calls dispatch() in this process with an argument list and typed answers, then compares the
// output with what the command left behind. A setting can live in config(), in an environment
// variable and in the env file at once, so the tests look at several of these after a change and
// expect them untouched after a refusal. run() is the way in and keeps the output of the last
// command that returned. The platform is set to Linux, so the macOS scheduler takes part only
// where a test switches to Darwin.
class CommandsTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    common::set_platform_name("Linux");
  }
  void TearDown() override {
    // run() hands out a pointer to its local stream and takes it back only when dispatch()
    // returns. After an exception the pointer would outlive the stream, so it is cleared here too.
    common::set_input_stream(nullptr);
    SyncHomeTest::TearDown();
  }
  // Runs one command with `input` as the typed answers. printed_ and text_ are filled only after
  // dispatch() returns, so after an exception they still show the previous run.
  int run(const Lines& args, const std::string& input = "") {
    std::istringstream in(input);
    common::set_input_stream(&in);
    Lines argv = {"vellumgrid-sync"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::CapturePrinter out;
    const int status = dispatch(argv);
    printed_ = out.lines();
    text_ = out.text();
    common::set_input_stream(nullptr);
    return status;
  }
  std::optional<std::string> var(const char* name) { return common::get_env(name); }
  // Lines of the env file in their stored order: workspace, address, interval, apps. The tests
  // index it by that position, 1 for the address and 3 for the apps; a missing line makes at()
  // throw.
  Lines env_file() {
    Lines lines;
    std::stringstream ss(read(paths().SYNC_ENV_FILE));
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }
  // Pastes the values in as they stand, so one with quotes or dollar signs has to be passed
  // already escaped.
  static Lines env_lines(const std::string& ws, const std::string& url, const std::string& interval,
                         const std::string& apps) {
    return {"export VELLUMGRID_WORKSPACE_ID=\"" + ws + "\"", "export VELLUMGRID_SYNC_APP_URL=\"" + url + "\"",
            "export VELLUMGRID_SYNC_INTERVAL_SECONDS=\"" + interval + "\"",
            "export VELLUMGRID_SYNC_APPS=\"" + apps + "\""};
  }

  Lines printed_;
  std::string text_;
};

TEST_F(CommandsTest, AppsListAddAndRemove) {
  struct Case {
    // The app list before the command; nullopt leaves the variable unset, which means all three
    // apps.
    std::optional<std::string> configured;
    Lines args;
    int status;
    std::string line;
    std::optional<std::string> stored;  // the variable afterwards, and the file's app list; nullopt: no file
  };
  const std::string kNeedOne = "ERROR: At least one sync app must be configured.";
  // Subcommands are case-sensitive, while app names are lower-cased but not trimmed: " Linear" is
  // refused as ' linear'. Removing an unknown name is no error. A list without a known app counts
  // as the full one, so "zoom,teams" less chatgpt gives "calendly,linear".
  const Case cases[] = {
      {{}, {"apps"}, 1, "Usage: vellumgrid-sync apps [list|add|remove] [app]", {}},
      {"linear", {"apps", "LIST"}, 1, "Usage: vellumgrid-sync apps [list|add|remove] [app]", {}},
      {{}, {"apps", "add"}, 1, "Usage: vellumgrid-sync apps add <app>", {}},
      {{}, {"apps", "remove"}, 1, "Usage: vellumgrid-sync apps remove <app>", {}},
      {"chatgpt,calendly", {"apps", "list", "extra"}, 0, "calendly,chatgpt", {}},
      {{}, {"apps", "list"}, 0, "calendly,chatgpt,linear", {}},
      // Adding stores registry order, whatever the order of adding.
      {{}, {"apps", "add", "Linear"}, 0, "calendly,chatgpt,linear", "calendly,chatgpt,linear"},
      {"chatgpt", {"apps", "add", "linear"}, 0, "chatgpt,linear", "chatgpt,linear"},
      {"linear", {"apps", "add", "calendly"}, 0, "calendly,linear", "calendly,linear"},
      {"linear", {"apps", "add", "ChAtGpT"}, 0, "chatgpt,linear", "chatgpt,linear"},
      {"calendly", {"apps", "add", "calendly"}, 0, "calendly", "calendly"},
      {{}, {"apps", "add", " Linear"}, 1, "ERROR: Unknown app ' linear'", {}},
      {{}, {"apps", "add", "zoom"}, 1, "ERROR: Unknown app 'zoom'", {}},
      // Removing: the last one is refused, an app that is not there changes nothing.
      {"linear", {"apps", "remove", "linear"}, 1, kNeedOne, {}},
      {"calendly,linear", {"apps", "remove", "chatgpt"}, 0, "calendly,linear", {}},
      {"calendly", {"apps", "remove", "zoom"}, 0, "calendly", {}},
      {{}, {"apps", "remove", "LINEAR"}, 0, "calendly,chatgpt", "calendly,chatgpt"},
      {"zoom,teams", {"apps", "remove", "chatgpt"}, 0, "calendly,linear", "calendly,linear"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Every case starts without the file, so its presence afterwards tells whether this command
    // stored something.
    fs::remove(paths().SYNC_ENV_FILE, ec);
    if (c.configured) {
      common::set_env("VELLUMGRID_SYNC_APPS", *c.configured);
    } else {
      common::unset_env("VELLUMGRID_SYNC_APPS");
    }
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(run(c.args), c.status) << label;
    EXPECT_EQ(printed_, Lines{c.line}) << label;
    if (c.stored) {
      EXPECT_EQ(var("VELLUMGRID_SYNC_APPS"), c.stored) << label;
      ASSERT_TRUE(fs::exists(paths().SYNC_ENV_FILE)) << label;
      EXPECT_EQ(env_file().at(3), "export VELLUMGRID_SYNC_APPS=\"" + *c.stored + "\"") << label;
    } else {
      // A refusal or a change of nothing leaves the variable exactly as it was, unset included.
      EXPECT_EQ(var("VELLUMGRID_SYNC_APPS"), c.configured) << label;
      EXPECT_FALSE(fs::exists(paths().SYNC_ENV_FILE)) << label;
    }
  }
  // Called directly, the name is shown as it was passed.
  try {
    _add_sync_app(" ChatGPT");
    ADD_FAILURE() << "no refusal";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "Unknown app ' ChatGPT'");
  }
}

TEST_F(CommandsTest, AnAppChangeKeepsTheRestOfTheEnvFile) {
  // Quotes and dollar signs get a backslash in the file, because a shell sources it and would
  // otherwise end the string or expand $x.
  common::set_env("VELLUMGRID_WORKSPACE_ID", "ws \"1\" $x");
  common::set_env("VELLUMGRID_SYNC_INTERVAL_SECONDS", "7200");
  EXPECT_EQ(run({"apps", "remove", "calendly"}), 0);
  EXPECT_EQ(env_file(), env_lines("ws \\\"1\\\" \\$x", "http://127.0.0.1:9", "7200", "chatgpt,linear"));
  EXPECT_EQ(SyncHomeTest::mode_of(paths().SYNC_ENV_FILE), 0600u);
}

TEST_F(CommandsTest, IntervalChecksItsNumberAndStoresItEverywhere) {
  common::set_env("VELLUMGRID_WORKSPACE_ID", "ws-1");
  common::set_env("VELLUMGRID_SYNC_APPS", "linear");
  // A value that none of the refused words could produce, so any change by a refused command
  // shows.
  common::config().SYNC_INTERVAL_SECONDS = 86400;
  const std::string kTooSmall = "ERROR: Interval must be >= 300 seconds.";
  struct Refused {
    Lines args;
    std::string line;
  };
  // 299 is the last value refused and 300, below, the first accepted. 0 and -600 are valid
  // numbers, so they fail the minimum and not the parsing.
  for (const auto& c : {Refused{{"interval"}, "Usage: vellumgrid-sync interval <seconds>"},
                        Refused{{"interval", "120"}, kTooSmall}, Refused{{"interval", "299"}, kTooSmall},
                        Refused{{"interval", "0"}, kTooSmall}, Refused{{"interval", "-600"}, kTooSmall}}) {
    EXPECT_EQ(run(c.args), 1);
    EXPECT_EQ(printed_, Lines{c.line});
  }
  // These fail as numbers, and the message quotes the word. The last has twenty digits, beyond the
  // signed 64-bit limit of about 9.2e18.
  for (const char* word : {"abc", "12.5", "", "99999999999999999999"}) {
    EXPECT_EQ(run({"interval", word}), 1);
    ASSERT_EQ(printed_.size(), 1u);
    EXPECT_EQ(printed_[0].rfind("ERROR: ", 0), 0u);
    EXPECT_NE(printed_[0].find(std::string("'") + word + "'"), std::string::npos) << printed_[0];
  }
  EXPECT_FALSE(fs::exists(paths().SYNC_ENV_FILE)) << "a refused interval stores nothing";
  EXPECT_EQ(common::config().SYNC_INTERVAL_SECONDS, 86400);

  struct Accepted {
    std::string word;
    long long seconds;
  };
  // Blanks and a plus sign are accepted but not stored: " +3600 " becomes "3600" in the variable
  // and the file. The last value is over the 32-bit range.
  for (const auto& c : {Accepted{"300", 300}, Accepted{" +3600 ", 3600}, Accepted{"1000000000000", 1000000000000}}) {
    EXPECT_EQ(run({"interval", c.word}), 0);
    EXPECT_EQ(printed_, (Lines{"Updated interval: " + std::to_string(c.seconds) + "s", "",
                               "Scheduler auto-install is not implemented for this OS."}));
    EXPECT_EQ(common::config().SYNC_INTERVAL_SECONDS, c.seconds);
    EXPECT_EQ(var("VELLUMGRID_SYNC_INTERVAL_SECONDS"), std::to_string(c.seconds));
    EXPECT_EQ(env_file(), env_lines("ws-1", "http://127.0.0.1:9", std::to_string(c.seconds), "linear"));
  }
}

TEST_F(CommandsTest, IntervalReinstallsTheMacOsJobWithTheNewValue) {
  // The LaunchAgent goes below HOME, so HOME moves into the test home before the command writes
  // there.
  common::set_env("HOME", (home() / "account").string());
  vgsync::FakePrograms fakes;
  fakes.install("launchctl");
  common::set_platform_name("Darwin");
  EXPECT_EQ(run({"interval", "3600"}), 0);
  EXPECT_EQ(printed_.at(0), "Updated interval: 3600s");
  EXPECT_EQ(printed_.at(2), "Auto-enabled launchd scheduler for data sync.");
  const std::string plist = read(home() / "account" / "Library" / "LaunchAgents" / "com.vellumgrid.data-sync.plist");
  EXPECT_NE(plist.find("<integer>3600</integer>"), std::string::npos);
  // A failed load does not change the command's outcome.
  fakes.install("launchctl", 1);
  EXPECT_EQ(run({"interval", "600"}), 0);
  EXPECT_EQ(printed_.at(2).rfind("WARNING: Failed to auto-enable launchd scheduler: ", 0), 0u);
}

TEST_F(CommandsTest, TargetPromptsOfferTheCurrentValues) {
  common::set_env("VELLUMGRID_SYNC_APPS", "chatgpt");
  common::set_env("VELLUMGRID_SYNC_INTERVAL_SECONDS", "7200");
  common::config().WORKSPACE_ID = "ws-1";
  EXPECT_EQ(run({"target"}, "\n\n"), 0);
  const std::string file = paths().SYNC_ENV_FILE.string();
  // The typed answers are not echoed, so the second prompt follows the first on one line.
  EXPECT_EQ(text_,
            "Configure sync target (Vellumgrid URL + workspace)...\n"
            "  VELLUMGRID_WORKSPACE_ID [ws-1]:   VELLUMGRID_SYNC_APP_URL [http://127.0.0.1:9]: \n"
            "Saved sync target configuration.\n"
            "  Workspace ID:     ws-1\n"
            "  Vellumgrid URL:   http://127.0.0.1:9\n"
            "  Sync env file:    " + file + "\n"
            "\n"
            "Run 'vellumgrid-sync setup' to refresh logins for this target if needed.\n");
  EXPECT_EQ(env_file(), env_lines("ws-1", "http://127.0.0.1:9", "7200", "chatgpt"));
  // Download directories are made even for an app that is not configured, here linear.
  EXPECT_TRUE(fs::is_directory(paths().LINEAR_DOWNLOAD_DIR));

  struct Case {
    std::string configured;  // WORKSPACE_ID before
    std::string input;
    std::string workspace, url;
    int required_lines;  // "is required" repeats
  };
  const Case cases[] = {
      {"", "  /ws-2/ \nexample.test/app//\n", "ws-2", "https://example.test/app", 0},
      {"ws-1", "/\n  ws-3\nhttp://127.0.0.1:8080/\n", "ws-3", "http://127.0.0.1:8080", 1},
      {"//", "\n\n / \nws-4\n\n", "ws-4", "http://127.0.0.1:9", 3},
      {"ws-9/", "\n  \n", "ws-9", "http://127.0.0.1:9", 0},
      {"", "/ a b /\nhttp://host\n", " a b ", "http://host", 0},
      {"", "it's \"$(id)\"\n\n", "it's \"$(id)\"", "http://127.0.0.1:9", 0},
  };
  for (const auto& c : cases) {
    // Reset because the previous case's answers have become the defaults.
    common::config().WORKSPACE_ID = c.configured;
    common::set_env("VELLUMGRID_SYNC_APP_URL", "http://127.0.0.1:9");
    EXPECT_EQ(run({"target"}, c.input), 0) << c.input;
    EXPECT_EQ(common::config().WORKSPACE_ID, c.workspace);
    EXPECT_EQ(var("VELLUMGRID_WORKSPACE_ID"), c.workspace);
    EXPECT_EQ(var("VELLUMGRID_SYNC_APP_URL"), c.url);
    // The configured value is shown untrimmed, so "ws-9/" appears with its slash though ws-9 is
    // stored.
    const std::string prompt =
        "  VELLUMGRID_WORKSPACE_ID [" + (c.configured.empty() ? std::string("required") : c.configured) + "]: ";
    EXPECT_NE(text_.find(prompt), std::string::npos) << text_;
    std::size_t messages = 0;
    for (std::size_t at = 0; (at = text_.find("  VELLUMGRID_WORKSPACE_ID is required for data sync uploads.\n", at)) !=
                             std::string::npos;
         ++at)
      ++messages;
    EXPECT_EQ(messages, static_cast<std::size_t>(c.required_lines)) << c.input;
    // Read back the way the next start reads it.
    common::unset_env("VELLUMGRID_WORKSPACE_ID");
    // Both variables have to go first, as one already set wins over the file.
    common::unset_env("VELLUMGRID_SYNC_APP_URL");
    _load_sync_env_into_environ();
    EXPECT_EQ(var("VELLUMGRID_WORKSPACE_ID"), c.workspace);
    EXPECT_EQ(var("VELLUMGRID_SYNC_APP_URL"), c.url);
    // target rewrites the file but carries the app list over.
    EXPECT_EQ(env_file().at(3), "export VELLUMGRID_SYNC_APPS=\"chatgpt\"");
  }
}

// The address prompt takes only what an upload can check the browser's host against,
// and both prompts read an answer typed in single quotes as the text inside them.
TEST_F(CommandsTest, TargetAsksAgainForAnAddressWithoutAHost) {
  // Each answer follows its prompt on the same line, so the message ends a printed line.
  const std::string kRefused = "  VELLUMGRID_SYNC_APP_URL must be an http or https address with a host name.\n";
  const auto refusals = [&] {
    int n = 0;
    for (auto at = text_.find(kRefused); at != std::string::npos; at = text_.find(kRefused, at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string input;  // workspace answer, then address answers
    std::string workspace, url;
    int refusals;
  };
  // Four refusals in one case: no host, a port without a host, ftp, and a user name without a
  // host. A blank is accepted in the path but not in the host. Quotes come off before blanks and
  // slashes are trimmed, so "' /ws 3/ '" gives "ws 3"; the one in "it's" stays. '' is an empty
  // answer: it repeats the workspace prompt but takes the default address.
  const Case cases[] = {
      {"ws-1\nhttp://127.0.0.1:8080/my app/\n", "ws-1", "http://127.0.0.1:8080/my app", 0},
      {"ws-1\nhttps://app.example.test/\xc3\xa9quipe\n", "ws-1", "https://app.example.test/\xc3\xa9quipe", 0},
      {"ws-1\nhttp://127.0.0.1:08080\n", "ws-1", "http://127.0.0.1:08080", 0},
      {"ws-1\nhttp://admin@127.0.0.1:8080\n", "ws-1", "http://admin@127.0.0.1:8080", 0},
      {"ws-1\nhttps://\nhttp://:8080\nftp://files.example.test\nhttp://admin@/x\napp.example.test\n", "ws-1",
       "https://app.example.test", 4},
      {"'ws-2'\n'http://127.0.0.1:8080/'\n", "ws-2", "http://127.0.0.1:8080", 0},
      {"' /ws 3/ '\n  'app.example.test'  \n", "ws 3", "https://app.example.test", 0},
      {"''\nws-4\n''\n", "ws-4", "http://127.0.0.1:9", 0},
      {"it's\n'http://bad host'\nhttp://h\n", "it's", "http://h", 1},
  };
  for (const auto& c : cases) {
    common::config().WORKSPACE_ID = "";
    common::set_env("VELLUMGRID_SYNC_APP_URL", "http://127.0.0.1:9");
    ASSERT_EQ(run({"target"}, c.input), 0) << c.input;
    EXPECT_EQ(var("VELLUMGRID_WORKSPACE_ID"), c.workspace) << c.input;
    EXPECT_EQ(var("VELLUMGRID_SYNC_APP_URL"), c.url) << c.input;
    EXPECT_EQ(refusals(), c.refusals) << text_;
    EXPECT_EQ(env_file().at(1), "export VELLUMGRID_SYNC_APP_URL=\"" + c.url + "\"");
  }
  // With no usable default, Enter alone is refused too.
  common::config().WORKSPACE_ID = "ws-1";
  common::set_env("VELLUMGRID_SYNC_APP_URL", "http://:8080");
  // The first Enter takes ws-1; the next two meet a default without a host and are refused, which
  // makes two.
  EXPECT_EQ(run({"target"}, "\n\n\nhttp://127.0.0.1:8080\n"), 0);
  EXPECT_EQ(refusals(), 2);
  EXPECT_EQ(var("VELLUMGRID_SYNC_APP_URL"), "http://127.0.0.1:8080");
}

TEST_F(CommandsTest, TargetStoresNothingWhenInputEnds) {
  common::config().WORKSPACE_ID = "ws-1";
  // Input ends at the first prompt, then at the second. In the second case ws-2 has been accepted
  // but must not be stored before the address is known.
  for (const char* input : {"", "ws-2\n"}) {
    try {
      run({"target"}, input);
      ADD_FAILURE() << "no error at the end of input";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "EOF when reading a line");
    }
    EXPECT_FALSE(fs::exists(paths().SYNC_ENV_FILE));
    EXPECT_EQ(common::config().WORKSPACE_ID, "ws-1");
    EXPECT_EQ(var("VELLUMGRID_WORKSPACE_ID"), std::nullopt);
  }
}

}  // namespace
}  // namespace vellumgrid::syncctl
