/*
 * Runs name servers that read DNS queries and never reply, and builds the command line that puts a
 * program behind them. The constructor checks that private mounts work, binds the sockets, writes
 * the resolver files into a temporary directory and starts a thread. That thread polls the sockets
 * and records each question's name under a mutex, waking callers that wait for it. wrap() binds
 * the files over those in /etc for the child alone, so the object must outlive the start of that
 * child.
 */
#include "silent_resolver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

extern char** environ;

namespace vgtest {

namespace fs = std::filesystem;

namespace {

std::string find_unshare() {
  for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Whether this process may start a program in a mount namespace of its own and bind
// files over /etc there; asked once.
const std::string& namespace_problem() {
  // The probe really runs a bind mount, since being root does not prove that mounting is allowed,
  // as in some containers. Binding /etc/hosts onto itself changes no content and goes away with
  // the namespace.
  static const std::string problem = [] {
    const std::string unshare = find_unshare();
    if (unshare.empty()) return std::string("unshare is not installed");
    if (::geteuid() != 0) return std::string("a private /etc/resolv.conf needs root (unshare -m)");
    std::vector<std::string> args{unshare, "-m", "/bin/sh", "-c", "mount --bind /etc/hosts /etc/hosts"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // If the spawn fails, status stays -1, which WIFEXITED does not take for a normal exit, so the
    // probe reports a problem.
    int status = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return std::string("unshare -m with a bind mount failed");
    return std::string();
  }();
  return problem;
}

// A UDP socket on port 53 of a loopback address of its own (127.53.x.y), so tests that
// run at once never share one.
int bind_silent_server(std::string& address) {
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl((127u << 24) | (53u << 16) | ((rng() % 256) << 8) | (1 + rng() % 254));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char text[INET_ADDRSTRLEN];
      address = ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// The question's name of a DNS query ("" when the packet is not one).
std::string question_name(const unsigned char* p, std::size_t n) {
  std::string name;
  std::size_t i = 12;
  while (i < n && p[i] != 0) {
    const std::size_t len = p[i++];
    // A label holds at most 63 bytes; larger values mark compression pointers, which are not
    // followed. The second test keeps the copy inside the packet.
    if (len > 63 || i + len > n) return {};
    if (!name.empty()) name += '.';
    for (std::size_t k = 0; k < len; ++k) name += static_cast<char>(std::tolower(p[i + k]));
    i += len;
  }
  return name;
}

}  // namespace

SilentResolver::SilentResolver(int servers) {
  std::string tmpl = (fs::temp_directory_path() / "vg-resolver-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    why_not_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // A problem found here keeps the loop below from binding anything, so no thread starts either.
  why_not_ = namespace_problem();
  std::ofstream resolv(dir_ / "resolv.conf");
  for (int i = 0; i < servers && why_not_.empty(); ++i) {
    std::string address;
    const int fd = bind_silent_server(address);
    if (fd < 0) {
      why_not_ = "no loopback port 53 to bind a name server on";
      break;
    }
    sockets_.push_back(fd);
    resolv << "nameserver " << address << "\n";
  }
  resolv.close();
  std::ofstream(dir_ / "nsswitch.conf") << "hosts: files dns\n";
  write_hosts();
  if (::pipe2(wake_, O_CLOEXEC) != 0) why_not_ = "pipe failed";
  // Started last, because serve() reads sockets_ and wake_ without a lock and they must not change
  // from here on.
  if (!sockets_.empty() && wake_[0] >= 0) thread_ = std::thread([this] { serve(); });
}

SilentResolver::~SilentResolver() {
  if (thread_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    // The thread has to be gone before its descriptors are closed, as it may still be polling
    // them.
    thread_.join();
  }
  for (int fd : sockets_) ::close(fd);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::vector<std::string> SilentResolver::wrap(const std::vector<std::string>& argv) const {
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  // The final "sh" becomes $0, so "$@" is exactly argv. A failed mount stops the chain before the
  // program runs.
  std::vector<std::string> out{find_unshare(), "-m", "/bin/sh", "-c",
                               "mount --bind " + q(dir_ / "resolv.conf") + " /etc/resolv.conf && mount --bind " +
                                   q(dir_ / "nsswitch.conf") + " /etc/nsswitch.conf && mount --bind " +
                                   q(dir_ / "hosts") + " /etc/hosts && exec \"$@\"",
                               "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void SilentResolver::map_host(const std::string& name, const std::string& address) {
  hosts_.emplace_back(name, address);
  write_hosts();
}

void SilentResolver::forget_hosts() {
  hosts_.clear();
  write_hosts();
}

void SilentResolver::write_hosts() {
  // Truncated and written in place: the bind mount follows the file, not its name.
  std::ofstream out(dir_ / "hosts", std::ios::trunc);
  out << "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";
  for (const auto& [name, address] : hosts_) out << address << " " << name << "\n";
}

std::vector<std::string> SilentResolver::queries() const {
  std::lock_guard lk(mu_);
  return queries_;
}

bool SilentResolver::wait_for_query(const std::string& name, double seconds) const {
  std::unique_lock lk(mu_);
  // Names already recorded count, so an earlier query returns true at once. They are stored in
  // lower case, and `name` must be given that way to match.
  return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] {
    for (const auto& q : queries_)
      if (q == name) return true;
    return false;
  });
}

void SilentResolver::serve() {
  std::vector<pollfd> fds;
  for (int fd : sockets_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wake_[0], POLLIN, 0});
  unsigned char buf[4096];
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // The wake pipe is looked at before the sockets, so shutdown wins over queries still queued.
    if (fds.back().revents != 0) return;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const std::string name = question_name(buf, static_cast<std::size_t>(n));
      std::lock_guard lk(mu_);
      // A packet with no readable name is recorded too, as an empty string.
      queries_.push_back(name);
      cv_.notify_all();
    }
  }
}

}  // namespace vgtest
