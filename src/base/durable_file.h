// Crash-safe replacement of small files (lists, indexes) and the folder syncs
// that make renames and removals survive a crash. A file is written to a
// fresh name beside its target, synced, and renamed over the target; the
// folder is synced after the rename. A crash therefore leaves the old
// contents or the new ones, never a mix, and never an empty file.
//
// Thread contract: plain blocking calls without shared state; two writers of
// one target race as renames do (the last rename wins, each file is whole).
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace base {

// Replaces the file at `target` with `bytes`. On failure the target is
// untouched and the temporary file removed; the error says why.
std::error_code replace_file_durably(const std::filesystem::path& target, std::string_view bytes);

// Syncs the folder, so the names it holds (after a rename, a new file or a
// removal) are on disk. An empty path means the current folder.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace base
