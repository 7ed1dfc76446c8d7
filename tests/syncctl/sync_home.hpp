/*
 * Gives tests a throwaway directory, a controlled environment and helper processes. The fixture
 * records the managed variables, points the program at a fresh directory and loopback addresses,
 * then rebuilds configuration and paths. A test that changes a variable later has to call reload()
 * before the rebuilt state is used. Teardown runs in the opposite direction: environment first,
 * then configuration and paths, and the directory last. Environment and configuration belong to
 * the whole process, so tests using this fixture cannot overlap in threads of one process.
 */
#pragma once
// A temporary home for one data-sync test: the configuration and the program's paths
// point into it, the sync variables start unset, and everything is restored afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "syncctl/constants.hpp"

extern char** environ;

namespace vgsync {

namespace fs = std::filesystem;

// A process that lives until stop() (or the end of the test).
class Child {
public:
  explicit Child(std::vector<std::string> argv, const fs::path& out = {}) {
    std::vector<char*> args;
    // These pointers refer to the strings in argv, which is taken by value and so outlives the
    // spawn call below.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty()) {
      // Only descriptor 1 is redirected; stderr stays the test's own. An existing file is emptied
      // first.
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // The program is looked up through PATH and receives the environment as it stands at this
    // call. A failed spawn doesn't throw: pid() then returns -1 and stop() does nothing.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    // Forgetting the reaped pid keeps a later stop() or the destructor from signalling an
    // unrelated process that has been given the same number.
    pid_ = -1;
    // An exit with code 3 gives 3, while death by a signal, including the SIGKILL from stop(),
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // SIGKILL alone would leave a zombie until the test process ends, so the child is reaped
      // here too.
      wait();
    }
  }

private:
  pid_t pid_ = -1;
};


class TempDir {
public:
  explicit TempDir(const std::string& label = "vg-sync") {
    std::string tmpl = (fs::temp_directory_path() / (label + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so tmpl holds the real directory name
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Each object owns its directory; a copy would delete it while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

private:
  fs::path path_;
};

// Variables a test may change; each is put back as it was.
inline const std::vector<std::string>& managed_variables() {
  static const std::vector<std::string> names = {
      "VELLUMGRID_HOME_DIR",          "VELLUMGRID_LOGS_DIR",
      "VELLUMGRID_SETTINGS_FILE",     "VELLUMGRID_BROWSER_PROFILE_DIR",
      "VELLUMGRID_WORKSPACE_ID",      "VELLUMGRID_SYNC_APP_URL",
      "VELLUMGRID_SYNC_APPS",         "VELLUMGRID_SYNC_INTERVAL_SECONDS",
      "VELLUMGRID_NETWORK_PROBE_HOST", "VELLUMGRID_NETWORK_PROBE_PORT",
      "VELLUMGRID_CALENDLY_ADMIN_USERS_URL", "VELLUMGRID_CHATGPT_ADMIN_URL",
      "VELLUMGRID_LINEAR_MEMBERS_URL", "VELLUMGRID_PLATFORM_NAME",
      "VELLUMGRID_KEYRING_AVAILABLE", "VELLUMGRID_BROWSER_HEADLESS", "VELLUMGRID_DATA_DIR", "VELLUMGRID_BROWSER_NO_WATCHER",
      "VELLUMGRID_SYNC_RETRY_INTERVAL_SECONDS", "VELLUMGRID_TEST_CLOCK_SCALE", "HOME", "PATH"};
  return names;
}

class SyncHomeTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& name : managed_variables()) saved_[name] = vellumgrid::common::get_env(name);
    for (const auto& name : managed_variables()) {
      // PATH and HOME keep their values so that programs can still be found, but they are saved
      // and restored like the rest.
      if (name != "PATH" && name != "HOME") vellumgrid::common::unset_env(name);
    }
    home_ = std::make_unique<TempDir>("vg-sync-home");
    vellumgrid::common::set_env("VELLUMGRID_HOME_DIR", home_->path().string());
    // Nothing of a test may reach a real host, even by mistake.
    vellumgrid::common::set_env("VELLUMGRID_NETWORK_PROBE_HOST", "127.0.0.1");
    vellumgrid::common::set_env("VELLUMGRID_NETWORK_PROBE_PORT", "9");
    vellumgrid::common::set_env("VELLUMGRID_SYNC_APP_URL", "http://127.0.0.1:9");
    // The data sync keeps no key: tests never ask the desktop's keychain.
    vellumgrid::common::set_env("VELLUMGRID_KEYRING_AVAILABLE", "false");
    reload();
  }

  void TearDown() override {
    vellumgrid::common::set_platform_name(std::nullopt);
    for (const auto& [name, value] : saved_) {
      if (value)
        vellumgrid::common::set_env(name, *value);
      else
        vellumgrid::common::unset_env(name);
    }
    // This has to follow the restore loop, otherwise configuration and paths would be rebuilt from
    // the test's values.
    vellumgrid::common::reset_config_for_tests();
    vellumgrid::syncctl::init_paths();
    home_.reset();
  }

  // Configuration and paths rebuilt from the environment as it is now.
  void reload() {
    vellumgrid::common::reset_config_for_tests();
    vellumgrid::syncctl::init_paths();
  }

  const fs::path& home() const { return home_->path(); }
  const vellumgrid::syncctl::SyncPaths& paths() const { return vellumgrid::syncctl::paths(); }

  // A file that can't be opened reads as an empty string, so check existence separately where that
  // difference matters.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Expects one JSON document per line.
  static std::vector<vellumgrid::common::json> records(const fs::path& p) {
    std::vector<vellumgrid::common::json> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) out.push_back(vellumgrid::common::json::parse(line));
    return out;
  }
  static std::vector<std::string> keys_of(const vellumgrid::common::json& record) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    return keys;
  }
  static mode_t mode_of(const fs::path& p) {
    // Zero-initialised, so a path that can't be examined yields mode 0.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
  }

private:
  std::unique_ptr<TempDir> home_;
  // An empty optional marks a variable that was unset before the test, which teardown unsets again
  // instead of setting to an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vgsync
