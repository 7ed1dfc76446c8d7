/*
 * Ties a directory on disk to an object's lifetime, so paths built from it die with the object.
 */
#pragma once
// A fresh temporary directory per test, removed afterwards.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vgtest {

class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vg-common-XXXXXX").string();
    // mkdtemp replaces the X's in place, so path_ is set only afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Passing ec keeps a failed removal from throwing out of the destructor, which would terminate
    // the program.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy's destructor would delete the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

}  // namespace vgtest
