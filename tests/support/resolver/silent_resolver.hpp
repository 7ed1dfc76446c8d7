#pragma once
// A network whose name servers take queries and never answer (a captive portal, a VPN
// whose tunnel dropped, a hung router), for a program under test.
//
//   SilentResolver net(2);                      // two silent name servers on loopback
//   if (!net.available()) GTEST_SKIP() << net.why_not();
//   net.map_host("backend.vellumgrid.test", "127.0.0.1");   // found in its hosts file
//   ChildProcess child(net.wrap({program, "run"}), env);
//   net.forget_hosts();                         // from now on the name is asked for
//   net.wait_for_query("backend.vellumgrid.test");
//
// The program runs in a mount namespace of its own (unshare -m, which needs root) in
// which /etc/resolv.conf names only the silent servers, /etc/nsswitch.conf looks host
// names up in files, then DNS, and /etc/hosts is a file of the test's. No query can
// leave loopback: the only name servers are the silent ones.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vgtest {

class SilentResolver {
public:
  explicit SilentResolver(int servers = 2);
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  // Whether programs can be started under it here (root, unshare and mount work, the
  // servers could be bound); why_not() says what is missing.
  bool available() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

  // `argv` started under the private resolver set-up (the same process id: every step
  // replaces itself with the next).
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

  // The hosts file holds localhost and these names; changed in place, so a running
  // program sees the change at its next lookup.
  void map_host(const std::string& name, const std::string& address);
  void forget_hosts();

  // Names asked for so far, in order of arrival (every server, every query type).
  std::vector<std::string> queries() const;
  // Waits (real time) until `name` was asked for; false after `seconds`.
  bool wait_for_query(const std::string& name, double seconds = 30) const;

private:
  void serve();
  void write_hosts();

  std::string why_not_;
  std::filesystem::path dir_;
  std::vector<int> sockets_;
  std::vector<std::pair<std::string, std::string>> hosts_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> queries_;
};

}  // namespace vgtest
