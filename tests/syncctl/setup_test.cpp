// The set-up walk-through in process: answers from a stream (the typed app choice), a
// browser manager that records the pages it is sent to.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "common/browser/manager.hpp"
#include "common/browser/webdriver.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/printer.hpp"
#include "common/terminal.hpp"
#include "fake_programs.hpp"
#include "sync_home.hpp"
#include "syncctl/commands.hpp"
#include "syncctl/cycle.hpp"
#include "syncctl/program.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Shared record of one set-up run. The fixture owns it, while the browser and its session hold
// references, so the events can still be read after the command has destroyed the browser. The two
// flags choose where the browser fails.
struct Journal {
  Lines events;
  // Points to a printer local to run_setup and is null outside a run.
  common::CapturePrinter* out = nullptr;
  bool init_throws = false;
  bool get_throws = false;
};

// Records each page it is sent to, with the last line printed before it.
class RecordingSession : public common::browser::Session {
public:
  // The base class needs an address and a session name, but get() is overridden without calling
  // the base, so no driver has to listen there.
  explicit RecordingSession(Journal& j) : Session("http://127.0.0.1:9", "recording"), j_(j) {}
  void get(const std::string& url) override {
    // Taking the last printed line at the moment of the call ties page loads to the output. An
    // event reads "get URL after: line", so a page opened before its guidance would show up as a
    // different text.
    const Lines printed = j_.out ? j_.out->lines() : Lines{};
    j_.events.push_back("get " + url + " after: " + (printed.empty() ? "" : printed.back()));
    // The event is recorded before the throw, so a failed page load still appears in the journal.
    if (j_.get_throws) throw common::browser::BrowserError("page did not load");
  }

private:
  Journal& j_;
};

// Stands in for the real browser manager. It owns a single session and hands it out by reference,
// so that reference is good as long as the manager lives.
class RecordingBrowser : public common::browser::BrowserManager {
public:
  explicit RecordingBrowser(Journal& j) : j_(j), session_(j) {}
  common::browser::Session& initialize(const std::string& integration, const fs::path& profile_dir, bool headless,
                                       std::optional<fs::path> download_dir) override {
    // All arguments are flattened into one line so that tests can compare them as text; a missing
    // download directory becomes "-". A start that fails is recorded as well, because the throw
    // comes afterwards.
    j_.events.push_back("initialize " + integration + " headless=" + (headless ? "1" : "0") + " profile=" +
                        profile_dir.string() + " downloads=" + (download_dir ? download_dir->string() : "-"));
    if (j_.init_throws) throw common::browser::BrowserError("browser would not start");
    return session_;
  }
  void shutdown() override { j_.events.push_back("shutdown"); }

private:
  Journal& j_;
  RecordingSession session_;
};

// These addresses are merely compared as text, since the recording session loads nothing.
const std::string kCal = "http://127.0.0.1:9/cal/users";
const std::string kChat = "http://127.0.0.1:9/chat/admin";
const std::string kLin = "http://127.0.0.1:9/linear/members";

// Runs the real command through dispatch() with three things replaced: the input stream, the
// printer and the browser factory.
class SetupTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    common::set_env("VELLUMGRID_CALENDLY_ADMIN_USERS_URL", kCal);
    common::set_env("VELLUMGRID_CHATGPT_ADMIN_URL", kChat);
    common::set_env("VELLUMGRID_LINEAR_MEMBERS_URL", kLin);
    // Set-up does not ask for an interval, so a value other than the default shows whether it is
    // carried over into the env file.
    common::set_env("VELLUMGRID_SYNC_INTERVAL_SECONDS", "7200");
    // Files placed relative to HOME land under the test's own directory and not in the real
    // account.
    common::set_env("HOME", (home() / "account").string());
    common::set_platform_name("Linux");
    // Starts from the real dependencies and exchanges the browser factory alone. The factory
    // captures this fixture, and each browser it makes writes to the same journal.
    CycleDeps deps = real_cycle_deps();
    deps.make_browser = [this] { return std::make_unique<RecordingBrowser>(journal_); };
    deps_ = std::make_unique<CycleDepsGuard>(std::move(deps));
  }
  void TearDown() override {
    // The guard goes first because the factory in it refers to this fixture's journal.
    deps_.reset();
    common::set_input_stream(nullptr);
    SyncHomeTest::TearDown();
  }
  // Runs `setup`; its error, if one left it.
  std::optional<std::string> run_setup(const std::string& input) {
    // Events are cleared for each run, but the failure flags stay as the test set them.
    journal_.events.clear();
    std::istringstream in(input);
    // The stream is local to this function, so the global pointer is reset before returning; it
    // would dangle otherwise.
    common::set_input_stream(&in);
    common::CapturePrinter out;
    journal_.out = &out;
    std::optional<std::string> error;
    // An exception that leaves the command is turned into its text, so that a test can compare the
    // outcome in one expectation, with nullopt for success.
    try {
      EXPECT_EQ(dispatch({"vellumgrid-sync", "setup"}), 0);
    } catch (const std::exception& e) {
      error = e.what();
    }
    journal_.out = nullptr;
    // Copied after a failure too, so tests can check what was printed up to the error.
    printed_ = out.lines();
    common::set_input_stream(nullptr);
    return error;
  }
  // The step headers printed, in order.
  Lines steps() const {
    Lines out;
    for (const auto& line : printed_) {
      if (line.rfind("Step ", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Set-up needs a visible window because a person logs in there, hence headless=0. It passes no
  // download directory.
  std::string init_event() const {
    return "initialize sync headless=0 profile=" + common::config().BROWSER_PROFILE_DIR.string() + " downloads=-";
  }

  Journal journal_;
  Lines printed_;
  std::unique_ptr<CycleDepsGuard> deps_;
};

TEST_F(SetupTest, WholeWalkThroughForEveryApp) {
  // Workspace, address, the typed app choice (blank: all), then Enter at each login step.
  ASSERT_EQ(run_setup("/ws-1/\n127.0.0.1:8443/\n\n\n\n\n\n"), std::nullopt);
  const auto& p = paths();
  const std::string conn = "https://127.0.0.1:8443/ws-1/connections";
  const Lines expected_tail = {
      "Selected apps: Calendly, ChatGPT, Linear",
      "Saved sync config to: " + p.SYNC_ENV_FILE.string(),
      "",
      "Step 1: Log into Calendly",
      "A browser will open. Please log into your Calendly admin account.",
      "Press Enter after you have logged into Calendly and see the admin users page...",
      "Step 2: Log into ChatGPT",
      "The browser will navigate to the ChatGPT admin page. Please log in if needed.",
      "(The account/workspace ID will be auto-discovered from the admin page.)",
      "Press Enter after you have logged into ChatGPT...",
      "Step 3: Log into Linear",
      "The browser will navigate to the Linear members page. Please log in if needed.",
      "Press Enter after you have logged into Linear and see the members page...",
      "Step 4: Log into Vellumgrid",
      "The browser will now navigate to your selected Vellumgrid workspace.",
      "Target workspace URL: " + conn,
      "Press Enter after you have logged into Vellumgrid and see the connections page...",
      "Scheduler auto-install is not implemented for this OS.",
      "",
      "Setup complete. Sessions saved to browser profile.",
      "  Profile:         " + common::config().BROWSER_PROFILE_DIR.string(),
      "  Sync env file:   " + p.SYNC_ENV_FILE.string(),
      "  Vellumgrid URL:  https://127.0.0.1:8443",
      "  Workspace ID:    ws-1",
      "  Setup apps:      Calendly, ChatGPT, Linear",
      "  Calendly CSVs:   " + p.CALENDLY_DOWNLOAD_DIR.string(),
      "  ChatGPT CSVs:    " + p.CHATGPT_DOWNLOAD_DIR.string(),
      "  Linear CSVs:     " + p.LINEAR_DOWNLOAD_DIR.string(),
      "",
      "Run 'vellumgrid-sync run' for a one-time sync.",
      "Background daily sync was not auto-enabled; run 'vellumgrid-sync daemon' in foreground for now.",
      "Use 'vellumgrid-sync status' to verify daemon status and recent audit logs.",
  };
  // Prompts share their line with what follows them (answers come from a stream).
  Lines tail;
  // A captured line may hold a prompt with the next output directly behind it, for example "Press
  // Enter after you have logged into ChatGPT...Step 3: Log into Linear". The loop cuts this into
  // two entries, as a person pressing Enter would see them.
  for (auto line : printed_) {
    // The prompts are listed in the order they are printed, and the search goes on with the rest
    // of the line, so several prompts in a row are separated in one pass.
    for (const char* prompt : {"  Apps [all]: ",
                               "Press Enter after you have logged into Calendly and see the admin users page...",
                               "Press Enter after you have logged into ChatGPT...",
                               "Press Enter after you have logged into Linear and see the members page...",
                               "Press Enter after you have logged into Vellumgrid and see the connections page..."}) {
      // A line that is nothing but the prompt stays whole; cutting it would add an empty entry
      // that the program did not print.
      if (line.rfind(prompt, 0) == 0 && line.size() > std::strlen(prompt)) {
        tail.push_back(prompt);
        line = line.substr(std::strlen(prompt));
      }
    }
    tail.push_back(line);
  }
  // The comparison starts at the first line after the app prompt. The split above is needed for
  // this too, since "Selected apps" follows "  Apps [all]: " on the same captured line.
  const auto first = std::find(tail.begin(), tail.end(), expected_tail.front());
  ASSERT_NE(first, tail.end()) << ::testing::PrintToString(printed_);
  EXPECT_EQ(Lines(first, tail.end()), expected_tail);
  EXPECT_EQ(printed_.front(), "Running data sync setup...");

  // One windowed browser; the ChatGPT page opens after both of its guidance lines.
  EXPECT_EQ(journal_.events,
            (Lines{init_event(), "get " + kCal + " after: A browser will open. Please log into your Calendly admin account.",
                   "get " + kChat + " after: (The account/workspace ID will be auto-discovered from the admin page.)",
                   "get " + kLin + " after: The browser will navigate to the Linear members page. Please log in if needed.",
                   "get " + conn + " after: Target workspace URL: " + conn, "shutdown"}));

  // The running process and the env file hold the new target; the interval is kept.
  EXPECT_EQ(common::config().WORKSPACE_ID, "ws-1");
  EXPECT_EQ(common::get_env("VELLUMGRID_SYNC_APPS"), "calendly,chatgpt,linear");
  // The whole file is compared, so an extra line or another order would fail. The interval is the
  // 7200 set in the fixture.
  EXPECT_EQ(read(p.SYNC_ENV_FILE), "export VELLUMGRID_WORKSPACE_ID=\"ws-1\"\n"
                                   "export VELLUMGRID_SYNC_APP_URL=\"https://127.0.0.1:8443\"\n"
                                   "export VELLUMGRID_SYNC_INTERVAL_SECONDS=\"7200\"\n"
                                   "export VELLUMGRID_SYNC_APPS=\"calendly,chatgpt,linear\"\n");
}

TEST_F(SetupTest, StepsFollowTheFixedOrderOfTheChosenApps) {
  struct Case {
    std::string choice;
    Lines steps;
    Lines pages;
    std::string apps_line;
  };
  const std::string conn = "http://127.0.0.1:9/ws-1/connections";
  // Steps are numbered over the chosen apps, with Vellumgrid last, so Linear is step 1 alone and
  // step 2 after ChatGPT. The typed order does not matter. The third choice spans two input lines:
  // "zoom" is refused and the question is asked again.
  const Case cases[] = {
      {"linear", {"Step 1: Log into Linear", "Step 2: Log into Vellumgrid"}, {kLin, conn}, "  Setup apps:      Linear"},
      {"Linear, ChatGPT",
       {"Step 1: Log into ChatGPT", "Step 2: Log into Linear", "Step 3: Log into Vellumgrid"},
       {kChat, kLin, conn},
       "  Setup apps:      ChatGPT, Linear"},
      {"zoom\ncalendly",
       {"Step 1: Log into Calendly", "Step 2: Log into Vellumgrid"},
       {kCal, conn},
       "  Setup apps:      Calendly"},
  };
  for (const auto& c : cases) {
    // The blank second answer accepts the default address, which is the base of conn. Four Enters
    // follow the choice, enough for the longest case; the surplus stays unread.
    ASSERT_EQ(run_setup("ws-1\n\n" + c.choice + "\n\n\n\n\n"), std::nullopt) << c.choice;
    EXPECT_EQ(steps(), c.steps) << c.choice;
    Lines pages;
    for (const auto& e : journal_.events) {
      // Cuts out the text between "get " and " after: ". The first is 4 characters long, so the
      // length is the position of the second less 4.
      if (e.rfind("get ", 0) == 0) pages.push_back(e.substr(4, e.find(" after: ") - 4));
    }
    EXPECT_EQ(pages, c.pages) << c.choice;
    EXPECT_NE(std::find(printed_.begin(), printed_.end(), c.apps_line), printed_.end()) << c.choice;
    // The three download directories are listed whatever was chosen.
    EXPECT_EQ(std::count_if(printed_.begin(), printed_.end(),
                            [](const std::string& l) { return l.find(" CSVs:") != std::string::npos; }),
              3);
  }
}

TEST_F(SetupTest, SchedulerAndMenuBarLinesPerSystem) {
  // The fake launchctl takes the calls that the Darwin run makes, so the test leaves the machine's
  // real scheduler alone.
  vgsync::FakePrograms fakes;
  fakes.install("launchctl");
  const std::string enabled = "Background daily sync is enabled via the OS scheduler.";
  const std::string not_enabled =
      "Background daily sync was not auto-enabled; run 'vellumgrid-sync daemon' in foreground for now.";
  struct Case {
    std::string platform;
    std::string scheduler;
    bool menu_bar_note;
  };
  for (const auto& c : {Case{"Darwin", enabled, true}, Case{"Windows", not_enabled, false},
                        Case{"Linux", not_enabled, false}}) {
    common::set_platform_name(c.platform);
    // No registration script where the installed files would be.
    common::set_env("VELLUMGRID_DATA_DIR", (home() / "no-data").string());
    // Exactly two Enters follow the choice, one for Linear and one for Vellumgrid.
    ASSERT_EQ(run_setup("ws-1\n\nlinear\n\n\n"), std::nullopt) << c.platform;
    // Counting both sentences together proves that just one of them is printed; the next check
    // tells which.
    EXPECT_EQ(std::count(printed_.begin(), printed_.end(), enabled) +
                  std::count(printed_.begin(), printed_.end(), not_enabled),
              1);
    EXPECT_NE(std::find(printed_.begin(), printed_.end(), c.scheduler), printed_.end()) << c.platform;
    // The reason after the colon is left open, so just the start of the note is matched.
    const auto note = std::find_if(printed_.begin(), printed_.end(), [](const std::string& l) {
      return l.rfind("Note: Could not auto-start menu bar app: ", 0) == 0;
    });
    EXPECT_EQ(note != printed_.end(), c.menu_bar_note) << c.platform;
    if (note != printed_.end()) {
      // Looking one line back is valid because the output starts with the set-up heading, so the
      // note cannot be the first line.
      EXPECT_EQ(*(note - 1), "");
      EXPECT_EQ(*(note + 1), "  You can start it manually with: vellumgrid-tray");
    }
    for (const auto& line : printed_) EXPECT_EQ(line.find("Menu bar app installed"), std::string::npos);
    // The browser is closed before the background job is installed.
    EXPECT_EQ(journal_.events.back(), "shutdown");
  }
  EXPECT_EQ(fakes.calls().size(), 2u) << "launchctl unload and load, on macOS only";
}

TEST_F(SetupTest, FailuresDuringTheLoginsCloseTheBrowserAndKeepTheNewTarget) {
  // The old target is there so that the later checks can tell a replaced file from an untouched
  // one.
  write(paths().SYNC_ENV_FILE, "export VELLUMGRID_WORKSPACE_ID=\"old\"\n");
  // The input ends at the second login prompt.
  EXPECT_EQ(run_setup("ws-2\n\nchatgpt linear\n\n"), "EOF when reading a line");
  EXPECT_EQ(journal_.events.front(), init_event());
  EXPECT_EQ(journal_.events.back(), "shutdown");
  // The error path must close the browser once, not a second time during clean-up.
  EXPECT_EQ(std::count(journal_.events.begin(), journal_.events.end(), "shutdown"), 1);
  for (const auto& line : printed_) EXPECT_EQ(line.find("Setup complete"), std::string::npos);
  // The target is saved before the logins begin, so a failed login does not bring the old one
  // back.
  EXPECT_EQ(read(paths().SYNC_ENV_FILE).rfind("export VELLUMGRID_WORKSPACE_ID=\"ws-2\"\n", 0), 0u);

  // The input stops right after the app choice: the page load fails before any Enter is read, so
  // the browser's error is reported and not the end of input.
  journal_.get_throws = true;
  EXPECT_EQ(run_setup("ws-3\n\nlinear\n"), "page did not load");
  EXPECT_EQ(journal_.events.back(), "shutdown");
  // run_setup clears the events but not the flags, so this one has to be reset before the next
  // failure is tried.
  journal_.get_throws = false;

  journal_.init_throws = true;
  EXPECT_EQ(run_setup("ws-4\n\nlinear\n"), "browser would not start");
  // Even a browser that failed to start is shut down, and no page is requested in between.
  EXPECT_EQ(journal_.events, (Lines{init_event(), "shutdown"}));
  EXPECT_EQ(read(paths().SYNC_ENV_FILE).rfind("export VELLUMGRID_WORKSPACE_ID=\"ws-4\"\n", 0), 0u);
}

TEST_F(SetupTest, NothingIsStoredBeforeTheAppsAreChosen) {
  write(paths().SYNC_ENV_FILE, "export VELLUMGRID_WORKSPACE_ID=\"old\"\n");
  common::config().WORKSPACE_ID = "old";
  // "zoom" is refused, and the input ends when the question is asked again. By then a workspace
  // and an address have been given, so this is the latest point at which nothing may be stored.
  EXPECT_EQ(run_setup("ws-5\n\nzoom\n"), "EOF when reading a line");
  EXPECT_EQ(read(paths().SYNC_ENV_FILE), "export VELLUMGRID_WORKSPACE_ID=\"old\"\n");
  EXPECT_EQ(common::config().WORKSPACE_ID, "old");
  // The third of the places a target could reach: file, configuration and environment must all be
  // as before.
  EXPECT_EQ(common::get_env("VELLUMGRID_WORKSPACE_ID"), std::nullopt);
  // No browser was even created, so there is no shutdown event either.
  EXPECT_EQ(journal_.events, Lines{});
}

}  // namespace
}  // namespace vellumgrid::syncctl
