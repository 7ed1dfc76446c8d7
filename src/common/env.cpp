/*
 * Gives one locked way to the environment variables and, on top of it, works out the platform name
 * and the home, program and data paths. The platform, home and data lookups try their sources in a
 * fixed order and take the first usable one, with empty variables treated as unset. One mutex
 * covers the environment and another the platform override; platform_name releases the second
 * before it takes the first, so the two are not held together.
 */
#include "common/env.hpp"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace vellumgrid::common {
namespace {

// getenv/setenv are not safe against each other: every access goes through here.
std::mutex g_env_mu;
std::mutex g_platform_mu;
std::optional<std::string> g_platform_override;

std::string native_platform_name() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#else
  struct utsname u {};
  if (uname(&u) == 0 && u.sysname[0] != '\0') return u.sysname;
  return "Linux";
#endif
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  std::lock_guard lk(g_env_mu);
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  // Copied while the lock is held, since a later setenv or unsetenv may invalidate the pointer.
  return std::string(v);
}

std::string get_env_or(const std::string& name, const std::string& fallback) {
  auto v = get_env(name);
  return v && !v->empty() ? *v : fallback;
}

void set_env(const std::string& name, const std::string& value) {
  std::lock_guard lk(g_env_mu);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) {
  std::lock_guard lk(g_env_mu);
  ::unsetenv(name.c_str());
}

std::string platform_name() {
  {
    std::lock_guard lk(g_platform_mu);
    // An injected name wins even when it is empty text; only nullopt lets the variable and then
    // the system decide.
    if (g_platform_override) return *g_platform_override;
  }
  auto v = get_env("VELLUMGRID_PLATFORM_NAME");
  if (v && !v->empty()) return *v;
  return native_platform_name();
}

void set_platform_name(std::optional<std::string> name) {
  std::lock_guard lk(g_platform_mu);
  g_platform_override = std::move(name);
}

std::filesystem::path home_dir() {
  auto h = get_env("HOME");
  if (h && !h->empty()) return *h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // pw_dir points into buf, so the path is built from it before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

std::filesystem::path self_executable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With a size of 0 this call only stores the needed length in size.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) == 0) {
    std::error_code ec;
    auto p = std::filesystem::canonical(buf.c_str(), ec);
    if (!ec) return p;
    return std::filesystem::path(buf.c_str());
  }
  return {};
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : p;
#endif
}

std::filesystem::path data_dir() {
  auto v = get_env("VELLUMGRID_DATA_DIR");
  if (v && !v->empty()) return *v;
  const auto exe = self_executable();
  if (!exe.empty()) {
    std::error_code ec;
    // For /opt/vg/bin/tool this gives /opt/vg/share/vellumgrid.
    const auto installed = exe.parent_path().parent_path() / "share" / "vellumgrid";
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
  return VG_DATA_DIR_BUILD;
}

}  // namespace vellumgrid::common
