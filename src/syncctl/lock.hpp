#pragma once
// The sync lock: "data-sync.lock" in the home directory holds the id of the process whose
// sync cycle runs. Cycles of different processes never overlap.
#include <optional>
#include <string_view>

namespace vellumgrid::syncctl {

// Takes the lock: true when this process now holds it. False, after printing
// "Another sync is already running (pid N). Skipping this run.", when a running process
// of this user holds it. Taking is atomic: among racing processes exactly one wins, and
// nobody reads a half-written file. A file naming a process that is gone or belongs to
// another user, an id of 0 or below, or text that is no number is stale and taken over.
bool _acquire_sync_lock();
// Deletes the lock file when it holds this process's id; never fails.
void _release_sync_lock();

// The recorded id: blanks around it allowed, an optional sign, decimal digits.
std::optional<long long> parse_lock_id(std::string_view text);

}  // namespace vellumgrid::syncctl
