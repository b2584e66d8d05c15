#include "engine/uci_options.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "base/number.h"
#include "base/unicode.h"
#include "engine/words.h"

namespace engine {

namespace {

using Words = std::vector<std::string_view>;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string joined(Words::const_iterator begin, Words::const_iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) {
    if (!out.empty()) out += ' ';
    out.append(*it);
  }
  return out;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> keywords) {
  return std::ranges::find(keywords, word) != keywords.end();
}

OptionType type_of(std::string_view word) {
  if (word == "check") return OptionType::Check;
  if (word == "spin") return OptionType::Spin;
  if (word == "combo") return OptionType::Combo;
  if (word == "button") return OptionType::Button;
  if (word == "string") return OptionType::String;
  return OptionType::Other;
}

// The text of `line` after the word `word` (a view into it), trimmed.
std::string_view rest_after(std::string_view line, std::string_view word) {
  const std::size_t end = static_cast<std::size_t>(word.data() - line.data()) + word.size();
  return base::trim(line.substr(end));
}

// "1–1024", "1 of meer", "ten hoogste 1024", or "" without bounds.
std::string range_text(const DeclaredOption& o) {
  if (o.min && o.max) return fmt::format("{}\u2013{}", *o.min, *o.max);
  if (o.min) return fmt::format("{} of meer", *o.min);
  if (o.max) return fmt::format("ten hoogste {}", *o.max);
  return "";
}

std::optional<std::string> spin_refusal(const DeclaredOption& o, std::string_view value) {
  const auto number = base::parse_decimal<int64_t>(value);
  if (!number && number.error() != base::NumberError::out_of_range) {
    const std::string range = range_text(o);
    return range.empty() ? "geen geheel getal" : "geen geheel getal; de engine verwacht " + range;
  }
  // A number past 64 bits lies beyond the bound on its side.
  const bool negative = value.starts_with('-');
  const bool below = o.min && (number ? *number < *o.min : negative);
  const bool above = o.max && (number ? *number > *o.max : !negative);
  if (!below && !above) return std::nullopt;
  if (o.min && o.max) return fmt::format("buiten het bereik {} van de engine", range_text(o));
  if (below) return fmt::format("kleiner dan {}, het minimum van de engine", *o.min);
  return fmt::format("groter dan {}, het maximum van de engine", *o.max);
}

// "alleen a", "alleen a of b", "alleen a, b of c".
std::string only_text(const std::vector<std::string>& values) {
  std::string out = "alleen ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += i + 1 == values.size() ? " of " : ", ";
    out += values[i];
  }
  return out;
}

}  // namespace

std::optional<DeclaredOption> parse_option(std::string_view line) {
  if (!base::is_valid_utf8(line)) return std::nullopt;
  const Words words = split_words(line);
  if (words.size() < 4 || words[0] != "option" || words[1] != "name") return std::nullopt;
  // The name runs to the word "type" that a type of UCI's follows (a name
  // may hold the word "type"), else to the first word "type"; it has at
  // least one word.
  auto type = words.end();
  for (auto it = words.begin() + 3; it + 1 < words.end(); ++it) {
    if (*it == "type" && type_of(it[1]) != OptionType::Other) {
      type = it;
      break;
    }
  }
  if (type == words.end()) type = std::find(words.begin() + 3, words.end(), "type");
  if (type == words.end() || type + 1 == words.end()) return std::nullopt;
  DeclaredOption o;
  o.name = joined(words.begin() + 2, type);
  o.type = type_of(type[1]);
  const auto after = type + 2;
  if (o.type == OptionType::String) {
    // A string's default is everything after the word "default": a path
    // may hold any word, "min" or "var" too.
    auto def = std::find(after, words.end(), "default");
    if (def != words.end()) o.default_value = std::string(rest_after(line, *def));
    if (o.default_value == "<empty>") o.default_value.clear();
    return o;
  }
  // The other types: each keyword takes the words up to the next one. A
  // combo's values are words of any kind, so only "default" and "var"
  // separate them.
  const bool combo = o.type == OptionType::Combo;
  auto is_keyword = [&](std::string_view w) {
    return combo ? is_one_of(w, {"default", "var"}) : is_one_of(w, {"default", "min", "max", "var"});
  };
  for (auto it = after; it != words.end();) {
    if (!is_keyword(*it)) {
      ++it;  // a word no keyword claims is passed over
      continue;
    }
    const std::string_view keyword = *it;
    auto end = std::find_if(it + 1, words.end(), is_keyword);
    std::string value = joined(it + 1, end);
    if (keyword == "default") {
      o.default_value = value == "<empty>" ? std::string() : std::move(value);
    } else if (keyword == "min") {
      o.min = base::decimal<int64_t>(value);
    } else if (keyword == "max") {
      o.max = base::decimal<int64_t>(value);
    } else if (combo && !value.empty()) {
      o.vars.push_back(std::move(value));
    }
    it = end;
  }
  return o;
}

const DeclaredOption* find_declared(const DeclaredOptions& declared, std::string_view name) {
  if (!base::is_valid_utf8(name)) return nullptr;
  const Words wanted = split_words(name);
  for (const DeclaredOption& o : declared) {
    if (std::ranges::equal(split_words(o.name), wanted, same_word)) return &o;
  }
  return nullptr;
}

std::optional<std::string> declared_option_refusal(const DeclaredOptions& declared, std::string_view name,
                                                   std::string_view value) {
  const DeclaredOption* o = find_declared(declared, name);
  if (!o) return "de engine kent deze optie niet";
  switch (o->type) {
    case OptionType::Check:
      if (value == "true" || value == "false") return std::nullopt;
      return "alleen true of false";
    case OptionType::Spin: return spin_refusal(*o, value);
    case OptionType::Combo: {
      if (!base::is_valid_utf8(value)) return only_text(o->vars);
      const std::string words = [&] {
        const Words w = split_words(value);
        return joined(w.begin(), w.end());
      }();
      if (std::ranges::find(o->vars, words) != o->vars.end()) return std::nullopt;
      if (o->vars.empty()) return "de engine noemt geen waarden voor deze keuzelijst";
      return only_text(o->vars);
    }
    case OptionType::Button: return "een knop van de engine, zonder waarde";
    case OptionType::String:
    case OptionType::Other: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace engine
