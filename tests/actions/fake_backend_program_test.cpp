// vg-fake-backend as other tests and the demo run it: a process, a script file, a log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "apilink_fixture.hpp"
#include "common/config.hpp"

namespace vellumgrid::actions::test {
namespace {

namespace fs = std::filesystem;

TEST_F(ApiLinkTest, FakeBackendProgramAnswersFromItsScriptAndLogsRequests) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("vg-fake-backend-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The first claim gets a 503 and the second a normal answer, so the call below succeeds only if
  // the client retries.
  std::ofstream(dir / "script.json") << R"({"routes": [
      {"method": "POST", "path": "/agent-browser/operations/*/claim", "responses": [{"status": 503}, {"json": {"ok": 1}}]}]})";
  const std::string program = std::string(VG_BINARY_DIR) + "/tests/support/backend/vg-fake-backend";
  const std::string script = (dir / "script.json").string(), log = (dir / "log.jsonl").string(),
                    port_file = (dir / "port").string();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::freopen("/dev/null", "w", stdout);
    ::execl(program.c_str(), program.c_str(), "--script", script.c_str(), "--log", log.c_str(), "--port-file",
            port_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int port = 0;
  // The port file tells when the program is ready. A missing or still empty file leaves port at 0,
  // and the loop tries again for about 5 seconds (500 times 10 ms).
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(port, 0) << "the program did not start";

  VellumgridAPILink link("http://127.0.0.1:" + std::to_string(port), "k", "ws");
  EXPECT_EQ(run(link.claim_operation("a/b")), json::parse(R"({"ok": 1})"));
  run(link.aclose());

  ::kill(pid, SIGTERM);
  // Waiting for the exit before opening the log means that the program has finished writing it.
  // Ending on SIGTERM must count as a normal exit with status 0, not as death by signal.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(log);
  std::vector<json> records;
  for (std::string line; std::getline(in, line);) records.push_back(json::parse(line));
  // One record for the 503 and one for the retry; the checks below look at the retry.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["method"], "POST");
  // The slash in the id "a/b" travels as %2F, so the id stays a single path segment and fits the *
  // of the route.
  EXPECT_EQ(records[1]["path"], "/agent-browser/operations/a%2Fb/claim");
  EXPECT_EQ(records[1]["body"], R"({"worker_id":")" + common::config().MACHINE_ID + R"("})");
  EXPECT_EQ(records[1]["connection"], 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vellumgrid::actions::test
