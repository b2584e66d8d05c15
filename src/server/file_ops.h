// File operations of the database manager (internal to the server module):
// renames that never replace, database files created whole, and the
// operating system's error texts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "server/db_manager.h"

namespace server::files {

// The operating system's text for an error, as the page shows it.
std::string message(const std::error_code& ec);

// True when something exists at the path (a file, folder or link whose
// target exists); an unreadable path counts as nothing.
bool exists(const std::filesystem::path& path);

// Renames `from` to `to` unless something is at `to` already (then
// std::errc::file_exists). Atomic where the file system supports it.
std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a fresh game database at `path`, which must not exist yet: it is
// built under a temporary name beside it, closed, and renamed into place,
// so `path` never names a half-made file. `taken` is the failure when
// something appears at `path` meanwhile; store failures give the store's
// text.
Result<std::shared_ptr<store::Db>> create_database(const std::filesystem::path& path, const std::string& taken);

// The longest database name, in bytes, whose files fit in `folder`: the
// file system's limit on one file name there (asked of the nearest folder
// that exists, so nothing needs creating first), less what a database
// file's name gains while it is made (".zelk.new", and the store's hidden
// name around that).
std::size_t longest_name(const std::filesystem::path& folder);

// True when a name can stand as a file stem inside one folder: it holds
// no slash, backslash or NUL, and is neither "." nor "..". Other names are
// refused before they come near a path.
bool is_plain_name(std::string_view name);
inline constexpr std::string_view kBadName = "ongeldige databasenaam";

// Whole seconds since the Unix epoch; 0 before it.
uint64_t unix_seconds();

}  // namespace server::files
