// Files the PGN file tests read: plain text, gzip streams of one or more
// members, and 7z archives written with libarchive's 7-Zip writer, with
// folders, links and hostile names where a test needs them.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/gzip.h"

namespace server::testing {

namespace fs = std::filesystem;

// Four games: annotated with a comment, a variation and a NAG; plain; one
// whose fifth half-move is illegal; one without moves.
inline constexpr std::string_view kFixturePgn =
    "[Event \"Annotated\"]\n[Site \"Here\"]\n[Date \"2021.03.04\"]\n[Round \"2\"]\n[White \"Alpha\"]\n"
    "[Black \"Beta\"]\n[Result \"1-0\"]\n[WhiteElo \"2500\"]\n[BlackElo \"2400\"]\n[ECO \"A00\"]\n"
    "[Opening \"Header opening\"]\n\n"
    "1. e4 {best by test} e5 (1... c5 2. Nf3) 2. Nf3 Nc6 3. Bb5 $1 a6 1-0\n\n"
    "[Event \"Plain\"]\n[White \"Gamma\"]\n[Black \"Delta\"]\n[Result \"0-1\"]\n\n1. d4 d5 2. c4 0-1\n\n"
    "[Event \"Illegal fifth\"]\n[White \"Eta\"]\n[Result \"*\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Qh8 Nf6 *\n\n"
    "[Event \"Empty\"]\n[White \"Theta\"]\n[Result \"*\"]\n\n*\n";

using test_support::read_file;
using test_support::write_file;

// One gzip member per text, concatenated into one file.
inline void write_gz(const fs::path& path, const std::vector<std::string>& members) {
  std::string bytes;
  for (const auto& text : members) bytes += test_support::gzip(text);
  write_file(path, bytes);
}

// An entry of a 7z fixture: a regular file with `data`, a folder, or a
// symbolic link to `data`.
struct Entry {
  enum Kind { File, Folder, Link };
  std::string name;
  std::string data;
  Kind kind = File;
};

inline void write_7z(const fs::path& path, const std::vector<Entry>& entries) {
  // The writer turns names into UTF-16 from the thread's character set.
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  ASSERT_TRUE(utf8);
  locale_t previous = ::uselocale(utf8);
  struct Restore {
    locale_t previous, utf8;
    ~Restore() {
      ::uselocale(previous);
      ::freelocale(utf8);
    }
  } restore{previous, utf8};
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_set_format_option(a, "7zip", "compression", "lzma2"), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, e.name.c_str());
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case Entry::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (e.kind == Entry::File && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

// The names in a folder and below it, relative to it ("sub/file").
inline std::set<std::string> tree_of(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace server::testing
