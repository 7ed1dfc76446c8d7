// `vellumgrid-sync setup` as a subprocess with real Chromium (windowless by
// VELLUMGRID_BROWSER_HEADLESS=1): answers through a pipe, the login pages served by the
// loopback fixture server; Ctrl+C at a login prompt closes the browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/process.hpp"
#include "support/web/browser_test.hpp"
#include "support/web/fixture_server.hpp"
#include "sync_home.hpp"

// POSIX leaves the declaration of environ to the program. It is passed to posix_spawn so that the
// variables set in SetUp reach the child.
extern char** environ;

namespace vellumgrid::syncctl {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testsupport::RecordedRequest;
using testsupport::Reply;

fs::path program() { return fs::path(VG_BINARY_DIR) / "src" / "syncctl" / "vellumgrid-sync"; }

// The program under test is a separate process, so the fixture can steer it through the
// environment, standard input and signals, and judges it by its output, the env file, the server's
// record of requests and the browser processes.
class SetupBrowserTest : public vgsync::SyncHomeTest {
protected:
  void SetUp() override {
    SyncHomeTest::SetUp();
    testsupport::test_environment();
    server_ = std::make_unique<testsupport::FixtureServer>();
    // The page is read once and captured by value, so the handler has its own copy after SetUp
    // returns.
    const std::string page = read(testsupport::fixtures_dir() / "webapp" / "connections.html");
    // The pattern accepts one path segment as the workspace, so the tests can use different ids
    // with the same page.
    server_->on("GET", "/([^/]+)/connections", [page](const RecordedRequest&) { return Reply::html(page); });
    // The login addresses come from the server, which therefore has to exist before this list is
    // built. The platform name keeps set-up on the branch that installs no scheduler.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"VELLUMGRID_CALENDLY_ADMIN_USERS_URL", server_->url("/sync/calendly/users.html")},
             {"VELLUMGRID_CHATGPT_ADMIN_URL", server_->url("/sync/chatgpt/members.html")},
             {"VELLUMGRID_LINEAR_MEMBERS_URL", server_->url("/sync/linear/members.html")},
             {"VELLUMGRID_BROWSER_HEADLESS", "1"},
             {"VELLUMGRID_PLATFORM_NAME", "Linux"},
         }) {
      common::set_env(name, value);
    }
  }
  void TearDown() override {
    server_.reset();
    SyncHomeTest::TearDown();
  }
  void stop_at_login_prompt(int sig);
  // The pages the browser asked for, in order (no scripts, styles or icons).
  Lines pages() const {
    Lines out;
    for (const auto& r : server_->requests()) {
      if (r.method == "GET" && (r.path.ends_with(".html") || r.path.ends_with("/connections"))) out.push_back(r.path);
    }
    return out;
  }
  // getline gives no empty entry after the final newline, so back() is the last line printed.
  static Lines lines(const std::string& text) {
    Lines out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }

  std::unique_ptr<testsupport::FixtureServer> server_;
};

TEST_F(SetupBrowserTest, EachChosenLoginPageOpensInOneBrowser) {
  // The answers are the workspace, the address and the apps, then three blank lines: one Enter for
  // each of the two apps and one for the connections page.
  const std::string answers = "ws-b\n" + server_->url("/") + "\nchatgpt linear\n\n\n\n";
  // With the check turned off, a failing exit code comes back as a result and can be reported
  // together with the program's output.
  const auto r = common::run_process({program().string(), "setup"},
                                     {.input = answers, .check = false, .capture = true, .timeout_seconds = 300});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The connections page comes last, and its path is built from the typed workspace id.
  EXPECT_EQ(pages(), (Lines{"/sync/chatgpt/members.html", "/sync/linear/members.html", "/ws-b/connections"}));
  const Lines out = lines(r.out);
  const auto has = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
  EXPECT_TRUE(has("Target workspace URL: " + server_->url("/ws-b/connections"))) << r.out;
  EXPECT_TRUE(has("  Setup apps:      ChatGPT, Linear")) << r.out;
  // The address was typed with a closing slash, but the summary shows it normalised, so the slash
  // is removed for the comparison.
  std::string base = server_->url("/");
  base.pop_back();
  EXPECT_TRUE(has("  Vellumgrid URL:  " + base)) << r.out;
  EXPECT_EQ(out.back(), "Use 'vellumgrid-sync status' to verify daemon status and recent audit logs.");
  EXPECT_NE(read(paths().SYNC_ENV_FILE).find("export VELLUMGRID_SYNC_APPS=\"chatgpt,linear\"\n"), std::string::npos);
  EXPECT_TRUE(testsupport::processes_using_profile(common::config().BROWSER_PROFILE_DIR).empty());
}

// `setup` waiting at the Linear login prompt with the browser open gets `sig`.
void SetupBrowserTest::stop_at_login_prompt(int sig) {
  // Standard input stays open: the program waits at the Linear prompt.
  int in[2];
  // A fatal assertion returns from the function it is in, so this helper has to be void, and a
  // failure here ends the helper but not its caller.
  ASSERT_EQ(::pipe(in), 0);
  const fs::path out_file = home() / "setup.out";
  // argv needs writable character pointers, so the two strings are kept in variables that outlive
  // the spawn call.
  std::string prog = program().string();
  std::string word = "setup";
  char* argv[] = {prog.data(), word.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // The child must not keep the write end of its own input pipe, or closing it here would not give
  // the child an end of input.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  // The actions run in the order they are added, so error output is joined to standard output
  // after the file has been opened. O_TRUNC matters because the helper runs several times in one
  // test: an earlier round's prompt left in the file would end the wait too early.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  const std::string answers = "ws-c\n" + server_->url("/") + "\nlinear\n";
  // The few bytes fit in the pipe's buffer, so one write takes them all even before the child
  // reads.
  ASSERT_EQ(::write(in[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));

  // Polls every 10 ms up to 6000 times, about a minute plus the time the checks take. The
  // condition is evaluated once more for the result, so it must stay true when called again after
  // success.
  auto eventually = [](const std::function<bool()>& ready) {
    for (int i = 0; i < 6000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready();
  };
  const std::string prompt = "Press Enter after you have logged into Linear and see the members page...";
  // The signal may be sent only after the prompt shows, since this test is about a stop while the
  // browser is open.
  ASSERT_TRUE(eventually([&] { return read(out_file).find(prompt) != std::string::npos; })) << read(out_file);
  const fs::path profile = common::config().BROWSER_PROFILE_DIR;
  EXPECT_FALSE(testsupport::processes_using_profile(profile).empty()) << "the browser is open at the prompt";

  ::kill(pid, sig);
  int status = 0;
  bool ended = false;
  // Once waitpid has collected the child, a further call would fail, and eventually() does call
  // again. Testing "ended" first keeps the success.
  eventually([&] { return ended = ended || ::waitpid(pid, &status, WNOHANG) == pid; });
  // A child that ignored the signal is killed and collected so that it does not outlive the test.
  // The pipe is closed after the wait, so an end of input cannot be what stopped the program.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(in[1]);
  ASSERT_TRUE(ended) << read(out_file);
  // The browser closed first, then the program ended by the signal, without a word.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  const std::string out = read(out_file);
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
  EXPECT_EQ(out.find("Setup complete"), std::string::npos) << out;
  // Polled rather than checked once, as browser processes can take a moment to disappear.
  EXPECT_TRUE(eventually([&] { return testsupport::processes_using_profile(profile).empty(); }));
  // The target is saved before the first login, so it stays in place although set-up was stopped.
  EXPECT_EQ(read(paths().SYNC_ENV_FILE).rfind("export VELLUMGRID_WORKSPACE_ID=\"ws-c\"\n", 0), 0u);
}

TEST_F(SetupBrowserTest, StopSignalAtALoginPromptClosesTheBrowserAndEndsBySignal) {
  // Each signal gets its own run of the program, with the same home directory and server.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP");
    stop_at_login_prompt(sig);
  }
}

}  // namespace
}  // namespace vellumgrid::syncctl
