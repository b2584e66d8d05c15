// The options a UCI engine declares in its handshake: the "option name …
// type …" lines it writes after "uci", before its "uciok". An option the
// engine does not declare is one it ignores or answers with an error of its
// own ("No such option"), and a value outside what it declares is one it
// drops without a word or dies on; so a change of an entry's options is
// checked against these declarations before the engine gets it.
//
// Names are compared as engines compare them: word by word (runs of white
// space count once) in any ASCII letter case, so "skill  level" is the
// option "Skill Level". Values are compared exactly, as the engine wrote
// them: "true" and "false" for a check, one of the `var` values for a
// combo, a whole number within min–max for a spin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

enum class OptionType {
  Check,
  Spin,
  Combo,
  Button,
  String,
  Other,  // a type word UCI does not name: any value passes
};

struct DeclaredOption {
  std::string name;  // its words, joined by single spaces
  OptionType type = OptionType::Other;
  std::string default_value;        // "" when absent, empty or written "<empty>"
  std::optional<int64_t> min, max;  // a spin's bounds; absent or unreadable: none
  std::vector<std::string> vars;    // a combo's values, in the engine's order

  friend bool operator==(const DeclaredOption&, const DeclaredOption&) = default;
};

using DeclaredOptions = std::vector<DeclaredOption>;

// The declaration on one engine output line (the whole line, "option"
// included), or nothing when the line is none: not valid UTF-8, no name
// before the word "type", or no type word. Keywords are whole words; a
// name, a combo's default and each `var` may hold several words, a
// string's default is the rest of the line as written (a path may hold
// any word).
std::optional<DeclaredOption> parse_option(std::string_view line);

// The declaration of `name` (compared as engines compare names), or null.
const DeclaredOption* find_declared(const DeclaredOptions& declared, std::string_view name);

// Why `value` (not empty) cannot be set on option `name` of an engine that
// declared `declared`, or nothing when it can. The reason is Dutch and
// names what the engine allows; the caller puts the option before it.
std::optional<std::string> declared_option_refusal(const DeclaredOptions& declared, std::string_view name,
                                                   std::string_view value);

}  // namespace engine
