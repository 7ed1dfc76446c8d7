#pragma once
// A temporary home for one run of the agent program, and the environment that points
// the program at it (and at nothing of the machine it runs on).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent_process.hpp"
#include "common/json.hpp"
#include "support/web/browser_test.hpp"

namespace vgtest {

using vellumgrid::common::json;

class AgentHome {
public:
  AgentHome() : dir_("agentctl") {
    std::filesystem::create_directories(user_home());
    std::filesystem::create_directories(dir_ / "xdg");
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_ / "vellumgrid"; }
  std::filesystem::path user_home() const { return dir_ / "user"; }
  std::filesystem::path pid_file() const { return home() / "agent-daemon.pid"; }
  std::filesystem::path connections_file() const { return home() / "connections.json"; }
  std::filesystem::path audit_log() const { return home() / "logs" / "audit.log"; }

  // Only what is given here reaches the program (plus PATH and LANG).
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> e{
        {"HOME", user_home().string()},
        {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
        {"VELLUMGRID_HOME_DIR", home().string()},
        {"VELLUMGRID_KEYRING_AVAILABLE", "false"},
        {"VG_TEST_OWNER_PID", std::to_string(::getpid())},
    };
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  void write_connections(const json& records) const {
    std::filesystem::create_directories(home());
    std::ofstream(connections_file()) << records.dump();
  }
  json read_connections() const {
    std::ifstream in(connections_file());
    if (!in) return nullptr;
    return json::parse(in);
  }

private:
  vellumgrid::testsupport::TempDir dir_;
};

}  // namespace vgtest
