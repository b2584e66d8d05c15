// File helpers of the downloads: an owned descriptor, whole writes, syncs,
// and private temporary files.
//
// Temporary files live in a folder of this process's own, made once with
// mkdtemp (mode 0700) under the system's temporary folder and named
// "marolin-{pid}-XXXXXX"; each file in it is "marolin-{tag}-{pid}-XXXXXX{suffix}",
// created with O_EXCL and mode 0600. A fixed name in a shared folder such as
// /tmp could be taken first by another local user, as a symbolic link that
// would send our download into one of the user's own files. A later start
// removes the folder of a process that has ended only when it holds
// nothing but such files (server/dead_temporaries.cpp knows the tags "dl"
// and "cc"; a file of a new tag would keep its folder).
//
// Thread contract: all functions may be called from any thread; the private
// folder is made under a lock on first use.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/result.h"

namespace net {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Closes and reports the close's error (a delayed write error shows here).
  std::error_code close();

 private:
  int fd_ = -1;
};

// The error of the last failed system call, as std::error_code.
std::error_code last_error();

// Writes every byte, retrying short writes and interruptions.
std::error_code write_all(int fd, std::span<const char> bytes);

// fsync of an open file, and of a folder (its entries: creations, renames).
std::error_code sync_fd(int fd);
std::error_code sync_dir(const std::filesystem::path& dir);

struct TempFile {
  std::filesystem::path path;
  Fd fd;  // open for writing
};

// A new private temporary file (see above), or the system's message.
base::Result<TempFile, std::string> create_temp_file(std::string_view tag, std::string_view suffix);

}  // namespace net
