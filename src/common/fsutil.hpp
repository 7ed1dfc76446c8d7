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
// Like read_file, for a file that another user could have put in place of ours: only a
// regular file owned by this user is read. A symbolic link is not followed and a FIFO not
// waited on; either, like a device or another user's file, throws std::runtime_error.
std::optional<std::string> read_own_file(const std::filesystem::path& path);

}  // namespace vellumgrid::common
