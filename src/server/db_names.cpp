// Names and paths of the database manager's files: a file's database name,
// the cleaning of typed names, the puzzle file beside the main file and the
// user's home folder.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <unicode/uchar.h>

#include "base/unicode.h"
#include "server/db_manager.h"

namespace server {

namespace {

// Letters and digits in the Unicode sense: the Alphabetic property, or a
// number of any kind (decimal digits, letter numbers, other numbers).
bool is_alphanumeric(char32_t c) {
  const auto ch = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(ch);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string db_name(const std::filesystem::path& path) {
  const std::string stem = path.stem().string();
  if (stem.empty() || !base::is_valid_utf8(stem)) return "database";
  return stem;
}

std::string sanitize_db_name(std::string_view name) {
  const std::string text = base::utf8_lossy(name);
  const std::string_view trimmed = base::trim(text);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t c = base::next_code_point(trimmed, pos);
    if (c == U'-' || c == U'_' || is_alphanumeric(c)) base::append_utf8(out, c);
    else out += '_';
  }
  return out;
}

std::filesystem::path puzzles_path_for(const std::filesystem::path& main) {
  const std::string raw = main.stem().string();
  const std::string stem = raw.empty() ? std::string("chess") : base::utf8_lossy(raw);
  return main.parent_path() / (stem + "-puzzles.zelk");
}

std::filesystem::path home_base() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  return ".";
}

}  // namespace server
