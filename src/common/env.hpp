#pragma once
// The process environment and the platform, in one place.
#include <filesystem>
#include <optional>
#include <string>

namespace vellumgrid::common {

std::optional<std::string> get_env(const std::string& name);
// Empty or unset gives `fallback`.
std::string get_env_or(const std::string& name, const std::string& fallback);
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// "Linux", "Darwin" or "Windows". Tests inject another name with
// set_platform_name() or, for a program run as a subprocess, VELLUMGRID_PLATFORM_NAME.
std::string platform_name();
void set_platform_name(std::optional<std::string> name);

std::filesystem::path home_dir();
// Absolute path of the running program.
std::filesystem::path self_executable();
// Directory of installed data files (plans, scripts); VELLUMGRID_DATA_DIR overrides.
std::filesystem::path data_dir();

}  // namespace vellumgrid::common
