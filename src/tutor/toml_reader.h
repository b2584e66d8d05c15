// The reading rules shared by every catalogue record, over toml++'s document
// tree: a table's keys are read in ascending byte order and unknown keys are
// skipped unseen; the first value that fails ends the reading; required keys
// are checked after the values, in field order; a record may also be written
// as an array of its values in field order. Error texts name what was found
// and what was expected, and where the fault has a place in the text they
// begin with that place and an excerpt of its line.
//
// Internal to the tutor module; toml++'s header is heavy, so only the
// reading sources include this.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/result.h"

namespace tutor {
struct Structuur;
}

namespace tutor::detail {

// Parses a TOML document, or gives the syntax error with its place. A text
// whose keys would nest tables more than kMaxKeyParts deep is refused before
// toml++ sees it: the library recurses once per level and overflows the
// stack on a few tens of thousands, which one line of a hostile file holds.
inline constexpr int kMaxKeyParts = 1000;
class Ctx;

// A reading failure as the user sees it.
using ReadError = std::string;
template <class T>
using R = base::Result<T, ReadError>;

// How deep `reacties` may nest below a top-level plan. The record itself sets
// no bound, but a user's file is outside input: without one, a hostile file
// would recurse without limit here, in the JSON writer and in the page.
inline constexpr int kMaxReactieDiepte = 32;

// The text being read, kept for the line excerpt of error messages.
class Ctx {
 public:
  explicit Ctx(std::string_view text) : text_(text) {}

  // `message`, headed by the place and its line when the region has one.
  ReadError at(const toml::source_region& where, std::string_view message) const;

  int diepte = 0;  // nesting level of the plan being read

 private:
  std::string_view text_;
};

base::Result<toml::table, std::string> parse_document(std::string_view text, const Ctx& c);

// How an error text names a value: `string "x"`, "integer `5`", "map", ...
std::string describe(const toml::node& v);

ReadError invalid_type(const Ctx& c, const toml::node& v, std::string_view expected);

R<void> read_text(const toml::node& v, std::string& out, Ctx& c);
R<void> read_bool(const toml::node& v, bool& out, Ctx& c);
R<void> read_texts(const toml::node& v, std::vector<std::string>& out, Ctx& c);

// A list field: an array whose elements are read one by one.
template <class T, class F>
R<void> read_list(const toml::node& v, std::vector<T>& out, Ctx& c, F&& read_element) {
  const toml::array* a = v.as_array();
  if (!a) return base::fail(invalid_type(c, v, "a sequence"));
  out.clear();
  out.reserve(a->size());
  for (const toml::node& e : *a) {
    T item{};
    TRY_VOID(read_element(e, item, c));
    out.push_back(std::move(item));
  }
  return {};
}

// A record's shape: the expectation texts its errors name, its field names
// in declared order, which of them are required (bit i for field i), and the
// reader of field i.
template <class T>
struct RecordDef {
  std::string_view expecting;         // "struct Plan"
  std::string_view length_expecting;  // "struct Opening with 3 elements"; unused without required fields
  std::span<const std::string_view> fields;
  uint32_t required = 0;
  R<void> (*field)(T& out, std::size_t index, const toml::node& v, Ctx& c) = nullptr;
};

// Reads a record from a table, or from an array of its values in field
// order. `root` marks the document's own table, whose missing keys have no
// single place in the text.
template <class T>
R<void> read_record(const toml::node& v, T& out, Ctx& c, const RecordDef<T>& def, bool root = false) {
  if (const toml::table* t = v.as_table()) {
    uint32_t given = 0;
    for (auto&& [key, value] : *t) {  // a table iterates in ascending byte order of its keys
      const std::string_view name = key.str();
      for (std::size_t i = 0; i < def.fields.size(); ++i) {
        if (def.fields[i] != name) continue;
        TRY_VOID(def.field(out, i, value, c));
        given |= uint32_t{1} << i;
        break;
      }
    }
    for (std::size_t i = 0; i < def.fields.size(); ++i) {
      if ((def.required >> i & 1) && !(given >> i & 1)) {
        std::string message = "missing field `" + std::string(def.fields[i]) + "`";
        return base::fail(root ? message : c.at(t->source(), message));
      }
    }
    return {};
  }
  if (const toml::array* a = v.as_array()) {
    const std::size_t n = a->size();
    for (std::size_t i = 0; i < n && i < def.fields.size(); ++i) TRY_VOID(def.field(out, i, (*a)[i], c));
    for (std::size_t i = n; i < def.fields.size(); ++i) {
      if (def.required >> i & 1)
        return base::fail(c.at(a->source(), "invalid length " + std::to_string(n) + ", expected " +
                                                std::string(def.length_expecting)));
    }
    return {};
  }
  return base::fail(invalid_type(c, v, def.expecting));
}

// An entry from any TOML value (parse_structuur reads the document's table;
// this also takes the array form, which only a nested value can have).
R<void> read_structuur_value(const toml::node& v, Structuur& out, Ctx& c);

}  // namespace tutor::detail
