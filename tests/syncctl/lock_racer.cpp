// Helper process for the lock race: waits for the start file, tries the sync lock once,
// and when it won holds the lock until the stop file appears.
//
//   syncctl_lock_racer <home> <start-file> <stop-file>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/printer.hpp"
#include "syncctl/constants.hpp"
#include "syncctl/lock.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  namespace fs = std::filesystem;
  vellumgrid::common::set_env("VELLUMGRID_HOME_DIR", argv[1]);
  vellumgrid::common::reset_config_for_tests();
  vellumgrid::syncctl::init_paths();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(argv[2])) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!vellumgrid::syncctl::_acquire_sync_lock()) return 0;
  vellumgrid::common::print_line("WON " + std::to_string(::getpid()));
  while (!fs::exists(argv[3])) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  vellumgrid::syncctl::_release_sync_lock();
  return 0;
}
