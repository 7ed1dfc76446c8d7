#pragma once
// Files that other processes read: written whole and atomically.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vellumgrid::common {

// Writes `content` to a temp file in the same directory, created with `mode`
// (never wider for a moment), fsyncs it, renames it over `path` and fsyncs the
// directory. Readers see the old or the new file, never a part. Throws
// std::system_error on failure (the old file stays).
void atomic_write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Whole file as bytes; nullopt when it does not exist. Throws on other errors.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace vellumgrid::common
