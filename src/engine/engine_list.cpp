// Reading and writing engines.json.
#include "engine/engine_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "base/json_read.h"
#include "base/unicode.h"
#include "engine/words.h"

namespace engine {

namespace {

using nlohmann::json;

// The document with every key that appears twice in one object, by the path
// of that key ("/0/name"). The document keeps one of the two; a repeated
// known key must make the list unreadable.
struct Reader {
  json root;
  std::set<std::string> repeated;
};

// Looks up path, "/" and key together: for path "/0" and key "name" it asks for "/0/name". Only
// the listed keys are asked about, so an unknown key may appear twice without harm.
bool repeats_any(const Reader& r, const std::string& path, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (r.repeated.contains(path + "/" + k)) return true;
  }
  return false;
}

// Takes an option in either of two forms: the pair ["Hash", "128"] or an object with "name" and
// "value". Both values must be strings, so a bare number 128 is refused. Other keys in the object
// are passed over.
std::optional<EngineOption> read_option(const Reader& r, const json& v, const std::string& path) {
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    return EngineOption{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object() || repeats_any(r, path, {"name", "value"})) return std::nullopt;
  auto name = v.find("name");
  auto value = v.find("value");
  if (name == v.end() || value == v.end() || !name->is_string() || !value->is_string()) return std::nullopt;
  return EngineOption{name->get<std::string>(), value->get<std::string>()};
}

// One bad option fails the whole array, and through read_entry and parse_engine_list the whole
// list.
std::optional<std::vector<EngineOption>> read_options(const Reader& r, const json& v, const std::string& path) {
  if (!v.is_array()) return std::nullopt;
  std::vector<EngineOption> options;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The element's index extends the path, so the second option of the first entry is looked up
    // under "/0/options/1", or "/0/2/1" when that entry is an array.
    auto o = read_option(r, v[i], path + "/" + std::to_string(i));
    if (!o) return std::nullopt;
    options.push_back(std::move(*o));
  }
  return options;
}

// Reads an entry written as an array or as an object. `path` must be the place of `v` in the
// document, since the search for repeated keys goes by it.
std::optional<EngineConfig> read_entry(const Reader& r, const json& v, const std::string& path) {
  EngineConfig c;
  if (v.is_array()) {
    // The values in field order; the options may be left out.
    if (v.size() < 2 || v.size() > 3 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    c.name = v[0].get<std::string>();
    c.path = v[1].get<std::string>();
    if (v.size() == 3) {
      // In the array form the index 2 stands where the object form has the key "options".
      auto options = read_options(r, v[2], path + "/2");
      if (!options) return std::nullopt;
      c.options = std::move(*options);
    }
    return c;
  }
  if (!v.is_object() || repeats_any(r, path, {"name", "path", "options"})) return std::nullopt;
  auto name = v.find("name");
  auto exe = v.find("path");
  if (name == v.end() || exe == v.end() || !name->is_string() || !exe->is_string()) return std::nullopt;
  c.name = name->get<std::string>();
  c.path = exe->get<std::string>();
  // A missing "options" leaves the vector empty, but one that is present must be an array: null
  // fails the entry.
  if (auto options = v.find("options"); options != v.end()) {
    auto read = read_options(r, *options, path + "/options");
    if (!read) return std::nullopt;
    c.options = std::move(*read);
  }
  return c;
}

// A control character: C0, DEL, or C1 (two bytes in UTF-8, C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass
    // for control characters below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The second byte decides: C2 85 is a C1 control, while C2 A0 (no-break space) is let through.
    // The length test keeps a C2 at the very end from reading past the text.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// Non-ASCII and control characters come out as escapes, so a name with a line break still prints
// on one line. Invalid UTF-8 is replaced, where the default handler would throw.
std::string json_text_of(const std::string& text) { return json(text).dump(-1, ' ', true, json::error_handler_t::replace); }

enum class FileState { Missing, Unreadable, Readable };

// Only ENOENT counts as missing; any other failure to open is Unreadable. After a failed read
// `out` may hold part of the file, so callers use it only when the result is Readable.
FileState read_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? FileState::Missing : FileState::Unreadable;
  out.clear();
  char buf[8192];
  FileState state = FileState::Readable;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data came; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) state = FileState::Unreadable;
    // Zero is the end of the file, below zero an error. Both leave by the break, so the descriptor
    // is closed either way.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return state;
}

}  // namespace

std::optional<std::string> option_refusal(std::string_view name, std::string_view value) {
  if (has_control_character(name)) return "optienaam bevat een regeleinde of stuurteken";
  if (has_control_character(value)) return "optiewaarde bevat een regeleinde of stuurteken";
  return std::nullopt;
}

std::optional<std::string> option_name_ambiguity(std::string_view name) {
  if (!base::is_valid_utf8(name)) return std::nullopt;  // refused as a control character, if at all
  if (base::trim(name) != name) return "optienaam begint of eindigt met een spatie";
  // Compares whole words with exact case: "Move value" is refused, "Values" and "Value" are not.
  for (std::string_view word : split_words(name)) {
    if (word == "value") return "optienaam bevat het woord value";
  }
  return std::nullopt;
}

std::optional<std::vector<EngineConfig>> parse_engine_list(std::string_view text, std::vector<std::string>* dropped) {
  // The library's reader would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::vector<std::string> repeated;
  auto read = base::read_json(text, {.repeated_keys = &repeated});
  if (!read) return std::nullopt;
  // The set must come from the same read as the root, because its paths point into that document.
  Reader r{*std::move(read), std::set<std::string>(repeated.begin(), repeated.end())};
  if (!r.root.is_array()) return std::nullopt;
  std::vector<EngineConfig> configs;
  for (std::size_t i = 0; i < r.root.size(); ++i) {
    auto entry = read_entry(r, r.root[i], "/" + std::to_string(i));
    if (!entry) return std::nullopt;
    // Runs after the entry was read in full: a refused option costs only itself, while a malformed
    // one has already failed the list above.
    std::erase_if(entry->options, [&](const EngineOption& o) {
      if (!option_refusal(o.name, o.value)) return false;
      if (dropped) dropped->push_back(json_text_of(entry->name) + " / " + json_text_of(o.name));
      return true;
    });
    configs.push_back(std::move(*entry));
  }
  return configs;
}

// The ordered JSON type keeps keys as inserted: name, path, options. The plain type would sort
// them.
std::string engine_list_text(const std::vector<EngineConfig>& configs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const EngineConfig& c : configs) {
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    for (const EngineOption& o : c.options) options.push_back({{"name", o.name}, {"value", o.value}});
    list.push_back({{"name", c.name}, {"path", c.path}, {"options", std::move(options)}});
  }
  // Non-ASCII letters are written as they are; invalid UTF-8 is replaced, so that a bad byte in a
  // name cannot make the save throw.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json engine_config_json(const EngineConfig& config) {
  json options = json::array();
  for (const EngineOption& o : config.options) options.push_back({{"name", o.name}, {"value", o.value}});
  return {{"name", config.name}, {"options", std::move(options)}, {"path", config.path}};
}

// A file that cannot be read and one that does not parse both end as the empty list, without a
// note; only dropped options are reported.
std::vector<EngineConfig> load_engine_configs(const std::filesystem::path& path) {
  std::string text;
  if (read_file(path, text) != FileState::Readable) return {};
  std::vector<std::string> dropped;
  auto configs = parse_engine_list(text, &dropped);
  if (!configs) return {};
  // Such an option would make every start of its engine fail; without it
  // the engine starts, and the user learns why the option went.
  for (const std::string& what : dropped)
    std::fprintf(stderr, "marolin: %s: optie %s weggelaten: bevat een regeleinde of stuurteken\n",
                 path.string().c_str(), what.c_str());
  return *std::move(configs);
}

// The old file is read and judged before anything is written. The backup must succeed before the
// list is replaced, or the only copy of the user's bytes would be lost.
void save_engine_configs(const EngineState& state) {
  const std::string text = engine_list_text(state.configs);
  std::string old;
  if (read_file(state.config_path, old) == FileState::Readable && !parse_engine_list(old)) {
    // The list on disk reads as empty and is about to be replaced: keep its
    // bytes first, or leave it be.
    if (base::replace_file_durably(state.config_path.string() + ".bak", old)) return;
  }
  (void)base::replace_file_durably(state.config_path, text);
}

EngineState EngineState::load(const std::filesystem::path& path) {
  // The values follow the field order of EngineState; `timeouts` is left out and takes its
  // default.
  return EngineState{load_engine_configs(path), path, std::nullopt};
}

}  // namespace engine
