// The background job: the property list read back by Python's plistlib, launchctl and
// powershell as fake programs that record their arguments, the platform injected.
#include <gtest/gtest.h>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/printer.hpp"
#include "common/process.hpp"
#include "fake_programs.hpp"
#include "sync_home.hpp"
#include "syncctl/quoting.hpp"
#include "syncctl/scheduler.hpp"

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;
using common::json;
using Lines = std::vector<std::string>;
using Calls = std::vector<std::vector<std::string>>;

// Debian's python3 reads the file with plistlib and hands it back as JSON.
json read_plist(const fs::path& path) {
  // The path is passed as an argument instead of being pasted into the Python source, so hostile
  // characters in it need no escaping.
  const auto r = common::run_process(
      {"/usr/bin/python3", "-c",
       "import json, plistlib, sys\nwith open(sys.argv[1], 'rb') as f:\n    print(json.dumps(plistlib.load(f)))",
       path.string()});
  // Throwing ends the calling test with Python's error text, where parsing empty output would only
  // give an obscure JSON error.
  if (r.exit_code != 0) throw std::runtime_error("plistlib could not read " + path.string() + ": " + r.err);
  return json::parse(r.out);
}

// Keeps the job's files and programs inside the test's own directory: HOME points below it, and
// launchctl and powershell are looked up among the fakes. Tests call enable() or status_line() for
// a named platform, then check the printed lines, the recorded calls and the property list on
// disk.
class SchedulerTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    // The account directory is only named here, not created, so its later existence shows that an
    // install wrote something.
    common::set_env("HOME", (home() / "account").string());
    fakes_ = std::make_unique<vgsync::FakePrograms>();
    // Nothing under /bin: the fallback is a path of the test's own.
    set_launchctl_fallback_for_tests(home() / "no-such-launchctl");
  }
  void TearDown() override {
    // The fallback is set through a free function and would outlive the fixture, so it is cleared
    // before the next test.
    set_launchctl_fallback_for_tests(std::nullopt);
    fakes_.reset();
    SyncHomeTest::TearDown();
  }
  // Each call replaces printed_, so after several installs it holds only the lines of the last
  // one.
  bool enable(const std::string& platform) {
    common::set_platform_name(platform);
    common::CapturePrinter out;
    const bool ok = _auto_enable_scheduler();
    printed_ = out.lines();
    return ok;
  }
  std::string status_line(const std::string& platform) {
    common::set_platform_name(platform);
    common::CapturePrinter out;
    _print_scheduler_status();
    const auto lines = out.lines();
    // This check does not stop the function, so the return below still has to cope with an empty
    // list.
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines[0];
  }
  fs::path plist() const { return home() / "account" / "Library" / "LaunchAgents" / "com.vellumgrid.data-sync.plist"; }

  std::unique_ptr<vgsync::FakePrograms> fakes_;
  Lines printed_;
};

TEST(Quoting, SingleQuotedShellWordsAndXmlText) {
  struct Case {
    std::string in, shell, xml;
  };
  // In a shell word, each quote closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it' then \' then 's'. The XML column leaves quotes alone, as they are harmless in
  // element text, but writes a carriage return as a reference, because an XML parser turns a raw
  // one into a line feed.
  const Case cases[] = {
      {"plain", "'plain'", "plain"},
      {"", "''", ""},
      {"it's", "'it'\\''s'", "it's"},
      {"''", "''\\'''\\'''", "''"},
      {"a & b < c > d", "'a & b < c > d'", "a &amp; b &lt; c &gt; d"},
      {"$HOME `id` \"q\" \\", "'$HOME `id` \"q\" \\'", "$HOME `id` \"q\" \\"},
      {"cr\rlf\ntab\t", "'cr\rlf\ntab\t'", "cr&#13;lf\ntab\t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_single_quoted(c.in), c.shell) << c.in;
    EXPECT_EQ(xml_text_body(c.in), c.xml) << c.in;
  }
  // XML 1.0 cannot hold these control characters even as references, so the function must refuse
  // them instead of writing a file that no parser accepts.
  EXPECT_THROW(xml_text_body(std::string("bell\x07")), std::invalid_argument);
  EXPECT_THROW(xml_text_body(std::string("esc\x1b[0m")), std::invalid_argument);
}

TEST_F(SchedulerTest, PropertyListHasItsTwentyTwoLinesAndPlistlibReadsHostilePathsBack) {
  // Each path is hostile to a different layer: quotes, dollar signs and backquotes to the shell,
  // ampersands and angle brackets to XML, and the carriage return and line feed to the line
  // structure.
  LaunchdJob job;
  job.label = "com.vellumgrid.data-sync";
  job.sync_env_file = "/Users/a b/it's & <co>/sync.env";
  job.program = "/Apps/$(touch x)/`id`/\"vg\"/vellumgrid-sync";
  job.sync_log = "/logs/cr\rand\nlf/data-sync.log";
  job.start_interval = 3600;
  job.stdout_path = "/logs/o&<>'\"$.log";
  job.stderr_path = "/logs/e.log";
  const std::string text = render_launchd_plist(job);

  Lines lines;
  std::size_t start = 0;
  // Only text that ends in a line feed is collected. After the loop, start is just past the last
  // line feed, so it equals the text's size only if nothing follows.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the last line ends with a line feed";
  // A path holding a line feed keeps it inside its element: 23 physical lines here.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_EQ(lines[1],
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">");
  EXPECT_EQ(lines[2], "<plist version=\"1.0\">");
  EXPECT_EQ(lines[8], "    <string>/bin/zsh</string>");
  // Shows the order of the two escapes: the path is first quoted for the shell, then the whole
  // command is escaped for XML. That is why the shell's own && appears as two entities too.
  EXPECT_EQ(lines[10].rfind("    <string>[ -f '/Users/a b/it'\\''s &amp; &lt;co&gt;/sync.env' ] &amp;&amp; source ", 0), 0u)
      << lines[10];
  // From here the indexes are one higher than in an unbroken list, because the line feed in the
  // log path splits the command string over indexes 10 and 11.
  EXPECT_EQ(lines[14], "  <integer>3600</integer>");
  EXPECT_EQ(lines[16], "  <true/>");
  EXPECT_EQ(lines.back(), "</plist>");

  // Without the line feed in the log path the same job gives 22 lines, which is also the number of
  // entries in the indent table below.
  job.sync_log = "/logs/data-sync.log";
  const std::string plain = render_launchd_plist(job);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 22);
  const std::string indents[] = {"", "", "", "", "  ", "  ", "  ", "  ", "    ", "    ", "    ",
                                 "  ", "  ", "  ", "  ", "  ", "  ", "  ", "  ", "  ", "", ""};
  std::stringstream ss(plain);
  std::string line;
  for (int i = 0; std::getline(ss, line); ++i) {
    EXPECT_EQ(line.substr(0, indents[i].size()), indents[i]) << i;
    // The prefix check alone would accept deeper indentation, so the character after the expected
    // indent must not be a space.
    EXPECT_NE(line[indents[i].size()], ' ') << i;
  }

  // Puts back the path that `text` was rendered with. The comparisons below compute the command
  // line from the job again, and would differ otherwise.
  job.sync_log = "/logs/cr\rand\nlf/data-sync.log";
  write(home() / "job.plist", text);
  const json read = read_plist(home() / "job.plist");
  EXPECT_EQ(read["Label"], "com.vellumgrid.data-sync");
  // Reading the list back undoes the XML escaping but not the shell quoting, so the third argument
  // must equal the command line exactly as zsh is to receive it.
  EXPECT_EQ(read["ProgramArguments"], json::array({"/bin/zsh", "-lc", launchd_command_line(job)}));
  // The semicolon matters: the && guards only the source step, so the program still runs when the
  // env file does not exist.
  EXPECT_EQ(launchd_command_line(job),
            "[ -f '/Users/a b/it'\\''s & <co>/sync.env' ] && source '/Users/a b/it'\\''s & <co>/sync.env'; "
            "'/Apps/$(touch x)/`id`/\"vg\"/vellumgrid-sync' run --if-needed >> '/logs/cr\rand\nlf/data-sync.log' 2>&1");
  EXPECT_EQ(read["StartInterval"], 3600);
  EXPECT_EQ(read["RunAtLoad"], true);
  EXPECT_EQ(read["StandardOutPath"], "/logs/o&<>'\"$.log");
  EXPECT_EQ(read["StandardErrorPath"], "/logs/e.log");
}

TEST_F(SchedulerTest, MacOsWritesTheJobThenUnloadsAndLoadsIt) {
  fakes_->install("launchctl");
  struct Case {
    long long interval, start;
  };
  // The start interval is the sync interval capped at 14400 seconds: 300 and 14400 pass through,
  // while 86400 comes out as 14400. With a long sync interval the job therefore wakes more often
  // than a sync is due, and --if-needed decides whether to do anything.
  for (const Case c : {Case{300, 300}, Case{14400, 14400}, Case{86400, 14400}}) {
    common::config().SYNC_INTERVAL_SECONDS = c.interval;
    EXPECT_TRUE(enable("Darwin"));
    const json job = read_plist(plist());
    EXPECT_EQ(job["StartInterval"], c.start) << c.interval;
  }
  EXPECT_EQ(printed_, (Lines{"", "Auto-enabled launchd scheduler for data sync.", "  LaunchAgent: " + plist().string(),
                             "  It runs in background automatically at login and every sync interval."}));
  const json job = read_plist(plist());
  EXPECT_EQ(job["Label"], "com.vellumgrid.data-sync");
  EXPECT_EQ(job["StandardOutPath"], (common::config().LOGS_DIR / "data-sync.out.log").string());
  EXPECT_EQ(job["StandardErrorPath"], (common::config().LOGS_DIR / "data-sync.err.log").string());
  const std::string command = job["ProgramArguments"][2];
  EXPECT_NE(command.find(shell_single_quoted(common::self_executable().string()) + " run --if-needed >> "),
            std::string::npos)
      << command;

  // Every install: unload (whatever it answers), then load.
  const std::string p = plist().string();
  // The three installs above rewrote the same file, so all six expected calls carry the same path.
  Calls expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back({"launchctl", "unload", p});
    expected.push_back({"launchctl", "load", p});
  }
  EXPECT_EQ(fakes_->calls(), expected);
}

TEST_F(SchedulerTest, MacOsFailuresAreWarningsAndFalse) {
  // unload fails (not loaded yet), load fails: the property list stays written.
  fakes_->install("launchctl", 0, "[ \"$1\" = unload ] && exit 3; [ \"$1\" = load ] && exit 1");
  // The fake answers unload with 3 and load with 1. Only the second may decide the result, since
  // unloading a job that was never loaded is normal on a first install.
  EXPECT_FALSE(enable("Darwin"));
  ASSERT_EQ(printed_.size(), 2u);
  EXPECT_EQ(printed_[0], "");
  EXPECT_EQ(printed_[1].rfind("WARNING: Failed to auto-enable launchd scheduler: ", 0), 0u) << printed_[1];
  // Naming the load command and status 1 proves that the warning is not about the failed unload.
  EXPECT_NE(printed_[1].find("'load', '" + plist().string() + "']' returned non-zero exit status 1"), std::string::npos)
      << printed_[1];
  EXPECT_TRUE(fs::exists(plist()));

  // A path that a property list cannot carry: nothing is loaded.
  fs::remove(plist());
  // This fake succeeds, so the failure that follows can only come from the path. The call log
  // carries on from the first attempt, whose unload and load are the two calls counted below.
  fakes_->install("launchctl");
  common::config().LOGS_DIR = home() / std::string("logs\x01");
  EXPECT_FALSE(enable("Darwin"));
  ASSERT_EQ(printed_.size(), 2u);
  EXPECT_EQ(printed_[1].rfind("WARNING: Failed to auto-enable launchd scheduler: a control character", 0), 0u)
      << printed_[1];
  EXPECT_EQ(fakes_->calls().size(), 2u) << "only the first attempt ran launchctl";
  EXPECT_FALSE(fs::exists(plist()));
}

TEST_F(SchedulerTest, MacOsFallsBackToBinLaunchctlAndWarnsWithoutAny) {
  vgsync::FakePrograms elsewhere(false);  // PATH holds no launchctl at all
  // Both lookups fail here: PATH holds an empty set of fakes, and the fixture's fallback names a
  // file that does not exist. The missing property list afterwards shows that launchctl is looked
  // for before anything is written.
  EXPECT_FALSE(enable("Darwin"));
  EXPECT_EQ(printed_, (Lines{"", "WARNING: launchctl is not available on this macOS host.",
                             "  launchd is built into macOS and cannot be installed by vellumgrid-sync.",
                             "  Ask IT to enable launchctl access or run foreground mode: vellumgrid-sync daemon"}));
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(status_line("Darwin"), "Scheduler:           launchd unavailable (launchctl not found)");

  // The fallback: a program at the fixed path, not on the search path.
  elsewhere.install("launchctl-at-fixed-path");
  set_launchctl_fallback_for_tests(elsewhere.dir() / "launchctl-at-fixed-path");
  // Moves PATH away from the fakes, so the program can be reached only through its full path. It
  // records its own file name, which tells these calls from ones made through PATH.
  common::set_env("PATH", (home() / "empty-path").string());
  EXPECT_TRUE(enable("Darwin"));
  EXPECT_EQ(status_line("Darwin"), "Scheduler:           launchd loaded (com.vellumgrid.data-sync)");
  const std::string p = plist().string();
  EXPECT_EQ(elsewhere.calls(), (Calls{{"launchctl-at-fixed-path", "unload", p},
                                      {"launchctl-at-fixed-path", "load", p},
                                      {"launchctl-at-fixed-path", "list", "com.vellumgrid.data-sync"}}));
}

TEST_F(SchedulerTest, StatusLinePerSystemAndLaunchctlAnswer) {
  // One script plays both states: list succeeds only while the marker file exists, and everything
  // else answers 113. Creating the file between two calls is enough to change the status line.
  fakes_->install("launchctl", 0, "[ \"$1\" = list ] && [ -e \"$VG_LOADED\" ] && exit 0; exit 113");
  common::set_env("VG_LOADED", (home() / "loaded").string());
  EXPECT_EQ(status_line("Darwin"), "Scheduler:           launchd not loaded (com.vellumgrid.data-sync)");
  write(home() / "loaded", "");
  EXPECT_EQ(status_line("Darwin"), "Scheduler:           launchd loaded (com.vellumgrid.data-sync)");
  // A launchctl that cannot be started (found, but no program).
  fakes_->install("launchctl");
  // Without the execute permission the file exists but cannot be started. The fallback accepts it
  // by its presence, so the status check gets as far as trying to run it.
  fs::permissions(fakes_->dir() / "launchctl", fs::perms::owner_read, fs::perm_options::replace);
  set_launchctl_fallback_for_tests(fakes_->dir() / "launchctl");
  common::set_env("PATH", (home() / "empty-path").string());
  EXPECT_EQ(status_line("Darwin"), "Scheduler:           launchd status check failed");
  common::unset_env("VG_LOADED");

  EXPECT_EQ(status_line("Windows"), "Scheduler:           Task Scheduler (check task: VellumgridDataSync)");
  EXPECT_EQ(status_line("Linux"), "Scheduler:           not configured for this OS");
  // The two calls are the first two macOS checks; the launchctl that could not start recorded
  // nothing.
  EXPECT_EQ(fakes_->calls().size(), 2u) << "Windows and Linux run nothing";
}

TEST_F(SchedulerTest, WindowsRunsTheRegistrationScriptWithAnArgumentList) {
  // The space in the directory name would split the script's path if the command were joined into
  // one string for a shell.
  const fs::path data = home() / "share dir";
  common::set_env("VELLUMGRID_DATA_DIR", data.string());
  fakes_->install("powershell", 0, "cat > \"$VG_FAKE_CALLS.stdin\"");

  // The fake powershell is already installed, so the warning and the empty call log come from the
  // missing script alone.
  EXPECT_FALSE(enable("Windows"));
  EXPECT_EQ(printed_, (Lines{"", "WARNING: Task Scheduler script not found; skipping auto scheduler install."}));
  EXPECT_EQ(fakes_->calls(), Calls{});

  const fs::path script = data / "windows" / "register-task-data-sync.ps1";
  write(script, "# registration\n");
  EXPECT_TRUE(enable("Windows"));
  EXPECT_EQ(printed_, (Lines{"", "Auto-enabled Task Scheduler for data sync."}));
  EXPECT_EQ(fakes_->calls(),
            (Calls{{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()}}));
  // The fake copied its standard input to this file. A single CR LF is all it was given, enough
  // for one line to be read before the input ends.
  EXPECT_EQ(read(std::getenv("VG_FAKE_CALLS") + std::string(".stdin")), "\r\n");

  // The installed files' place is taken with links resolved.
  fs::create_directory_symlink(data, home() / "link");
  common::set_env("VELLUMGRID_DATA_DIR", (home() / "link").string());
  EXPECT_EQ(windows_task_script_path(), script);

  // The data directory still points through the link, so the script is found and only the exit
  // status of 2 makes this install fail.
  fakes_->install("powershell", 2);
  EXPECT_FALSE(enable("Windows"));
  ASSERT_EQ(printed_.size(), 3u);
  EXPECT_EQ(printed_[1].rfind("WARNING: Failed to auto-enable Task Scheduler: ", 0), 0u) << printed_[1];
  EXPECT_NE(printed_[1].find("returned non-zero exit status 2"), std::string::npos) << printed_[1];
  EXPECT_EQ(printed_[2], "  You can run windows/register-task-data-sync.ps1 manually.");
}

TEST_F(SchedulerTest, OtherSystemsInstallNothing) {
  // Both programs are present, so an empty call log means that the platform name ruled them out,
  // not that they were missing.
  fakes_->install("launchctl");
  fakes_->install("powershell");
  EXPECT_FALSE(enable("Linux"));
  EXPECT_EQ(printed_, (Lines{"", "Scheduler auto-install is not implemented for this OS."}));
  EXPECT_FALSE(enable("FreeBSD"));
  EXPECT_EQ(fakes_->calls(), Calls{});
  // Not even the parent directories of the property list may be created on these systems.
  EXPECT_FALSE(fs::exists(home() / "account"));
}

TEST_F(SchedulerTest, TheShippedScriptIsWhereABuildTreeLooksForIt) {
  EXPECT_TRUE(fs::is_regular_file(windows_task_script_path())) << windows_task_script_path();
  // fs::canonical throws when the file is missing, and it resolves links, as the function under
  // test does, so the two paths compare equal even when the source tree is reached through a link.
  EXPECT_EQ(windows_task_script_path(),
            fs::canonical(fs::path(VG_SOURCE_DIR) / "windows" / "register-task-data-sync.ps1"));
}

}  // namespace
}  // namespace vellumgrid::syncctl
