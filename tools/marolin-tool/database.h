// Opening a game database for a command, with the messages a user needs:
// a missing file is "<path>: no such database file", any other failure is
// the store's text after the path (so "Database already open" says which
// file). Only a command that fills a database creates one; the others open
// what exists and never leave a new file behind a mistyped path. Commands
// that only read open the file read-only: they leave every byte of it as
// it was, also when it was not closed cleanly or is damaged.
#pragma once

#include <memory>
#include <string>

namespace store {
class Db;
}

namespace tool {

enum class OpenMode { ReadOnly, Existing, CreateIfMissing };

// The open database, or none after the message is printed on standard
// error and the exit code set to 1.
std::shared_ptr<store::Db> open_database(const std::string& path, OpenMode mode);

}  // namespace tool
