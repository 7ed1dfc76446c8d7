#pragma once
// Fake external programs on PATH that record how they were called.
//
//   FakePrograms fakes;                    // a directory put first on PATH
//   fakes.install("notify-send");          // exits 0; `fakes.install("x", 3)` exits 3
//   ... code under test runs notify-send ...
//   fakes.calls() == {{"notify-send", "title", "message"}}
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "sync_home.hpp"

namespace vgsync {

class FakePrograms {
public:
  // `keep_path`: the rest of PATH stays searchable after the fakes.
  explicit FakePrograms(bool keep_path = true) : dir_("vg-fake-bin") {
    log_ = dir_ / "calls.log";
    vellumgrid::common::set_env("VG_FAKE_CALLS", log_.string());
    vellumgrid::common::set_env("PATH", dir_.path().string() + (keep_path ? ":/usr/bin:/bin" : ""));
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // A program that records its name and arguments (NUL-separated, one record per call),
  // then runs `body` (shell text) and exits with `exit_code`.
  void install(const std::string& name, int exit_code = 0, const std::string& body = "") {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/bash\n"
                           "{ printf '%s\\0' \"${0##*/}\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; "
                           "printf '\\036'; } >> \"$VG_FAKE_CALLS\"\n"
                           "echo 'output that must be discarded'; echo 'and an error' >&2\n"
                        << body << "\nexit " << exit_code << "\n";
    ::chmod(path.c_str(), 0755);
  }

  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    const std::string text = read_all(log_);
    std::vector<std::string> call;
    std::string arg;
    for (char c : text) {
      if (c == '\0') {
        call.push_back(arg);
        arg.clear();
      } else if (c == '\036') {
        out.push_back(call);
        call.clear();
      } else {
        arg += c;
      }
    }
    return out;
  }

private:
  static std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDir dir_;
  std::filesystem::path log_;
};

}  // namespace vgsync
