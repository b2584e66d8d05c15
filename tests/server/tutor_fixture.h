// Shared pieces of the tutor route tests: the state fixture with the user's
// tutor folders beside the main database, environment variables set for one
// test and restored after it, and small catalogue texts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "server_fixture.h"

namespace server::testing {

// Sets (or, given nullopt, unsets) an environment variable for its lifetime.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The state with the user folders beside "chess.zelk", neither variable set.
struct TutorFixture : StateFixture {
  EnvVar structures_env{"MAROLIN_STRUCTURES_DIR", std::nullopt};
  EnvVar tabiyas_env{"MAROLIN_TABIYAS_DIR", std::nullopt};
  std::filesystem::path structures = root / "chess.structures";
  std::filesystem::path tabiyas = root / "chess.tabiyas";
};

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A catalogue entry that reads and saves: White's pawn on `wit`, Black's on
// `zwart`.
inline std::string entry_toml(const std::string& id, const std::string& naam, const std::string& wit = "d4",
                              const std::string& zwart = "d5") {
  return "id = \"" + id + "\"\nnaam = \"" + naam + "\"\nfamilie = \"proef\"\n\n[pionnen.wit]\naanwezig = [\"" + wit +
         "\"]\n\n[pionnen.zwart]\naanwezig = [\"" + zwart + "\"]\n";
}

// Every path under the folder, relative to it, with its contents.
inline std::map<std::string, std::string> tree_of_root(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out[std::filesystem::relative(e.path(), dir).string()] = e.is_regular_file() ? file_text(e.path()).value_or("") : "";
  return out;
}

inline constexpr const char* kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

}  // namespace server::testing
