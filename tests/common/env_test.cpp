/*
 * Checks lookups that depend on process-wide state: environment variables, the platform name
 * override and the terminal's input stream. Each test sets that state, calls the functions that
 * read it, then puts it back, so the order of calls within a test matters. Environment changes are
 * undone by a guard's destructor, while the platform override and the input stream are reset by
 * hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/env.hpp"
#include "common/printer.hpp"
#include "common/terminal.hpp"

using namespace vellumgrid::common;
namespace fs = std::filesystem;

namespace {

// Restores an environment variable when the test ends.
struct EnvRestore {
  std::string name;
  // Must stay declared after name: members initialise in declaration order, and old is looked up
  // through the name member once the parameter has been moved from.
  std::optional<std::string> old;
  explicit EnvRestore(std::string n) : name(std::move(n)), old(get_env(name)) {}
  ~EnvRestore() {
    // A variable that was set but empty holds "" here, so it is set again rather than removed.
    if (old)
      set_env(name, *old);
    else
      unset_env(name);
  }
};

TEST(Env, GetSetUnset) {
  EnvRestore r("VG_TEST_VARIABLE");
  set_env("VG_TEST_VARIABLE", "a b $c");
  EXPECT_EQ(get_env("VG_TEST_VARIABLE"), "a b $c");
  set_env("VG_TEST_VARIABLE", "");
  EXPECT_EQ(get_env("VG_TEST_VARIABLE"), "");
  EXPECT_EQ(get_env_or("VG_TEST_VARIABLE", "fallback"), "fallback");  // empty counts as unset
  unset_env("VG_TEST_VARIABLE");
  EXPECT_EQ(get_env("VG_TEST_VARIABLE"), std::nullopt);
  EXPECT_EQ(get_env_or("VG_TEST_VARIABLE", "fallback"), "fallback");
}

TEST(Env, PlatformNameIsInjectable) {
  EnvRestore r("VELLUMGRID_PLATFORM_NAME");
  unset_env("VELLUMGRID_PLATFORM_NAME");
  EXPECT_EQ(platform_name(), "Linux");
  set_env("VELLUMGRID_PLATFORM_NAME", "Windows");
  EXPECT_EQ(platform_name(), "Windows");
  set_platform_name("Darwin");  // the in-process override wins
  EXPECT_EQ(platform_name(), "Darwin");
  // EnvRestore does not cover this override; left in place, it would hide the variable from later
  // checks.
  set_platform_name(std::nullopt);
  EXPECT_EQ(platform_name(), "Windows");
}

TEST(Env, HomeExecutableAndDataDir) {
  EnvRestore h("HOME"), d("VELLUMGRID_DATA_DIR");
  set_env("HOME", "/tmp/vg-home-test");
  EXPECT_EQ(home_dir(), fs::path("/tmp/vg-home-test"));

  const auto exe = self_executable();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "common_io_test");

  set_env("VELLUMGRID_DATA_DIR", "/opt/vg-data");
  EXPECT_EQ(data_dir(), fs::path("/opt/vg-data"));
  unset_env("VELLUMGRID_DATA_DIR");
  // The test binary has no installed share/ beside it: the source tree serves.
  EXPECT_EQ(fs::weakly_canonical(data_dir()), fs::weakly_canonical(VG_SOURCE_DIR));
}

TEST(Terminal, ReadsLinesFromTheInjectedStream) {
  std::istringstream in("first\r\nsecret value\nlast-without-newline");
  set_input_stream(&in);
  CapturePrinter cap;
  EXPECT_EQ(input_line("Name: "), "first");
  EXPECT_EQ(input_secret("Key: "), "secret value");
  EXPECT_EQ(input_line("More: "), "last-without-newline");
  EXPECT_EQ(input_line("End: "), std::nullopt);
  // The stream is a local, so the pointer must be dropped before it goes out of scope.
  set_input_stream(nullptr);
  // The last prompt appears although input had already ended, and no typed text is echoed.
  EXPECT_EQ(cap.text(), "Name: Key: More: End: ");
}

}  // namespace
