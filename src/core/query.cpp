/*
 * Reads a JSON value into a Query by recursive descent, stopping at the first error and passing
 * its text up unchanged. read checks depth and finds the tag, read_case reads the body for that
 * tag, and for "and" and "or" it calls read again on each element. Tags, roles and colours go
 * through read_identifier, whose result is a position in a name table, so table order carries
 * meaning. Object and array forms share the value readers but differ in how absent and surplus
 * parts are reported.
 */
#include "core/query.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/number.h"
#include "base/unicode.h"

namespace core {
namespace {

using json = nlohmann::json;
using Error = std::string;
template <class T>
using R = base::Result<T, Error>;

// The order is fixed by the switch in read_case: index 0 is exact_position, 3 is "and", and 4
// takes the remaining path to Or.
constexpr std::array<std::string_view, 5> kCaseNames = {"exact_position", "pattern", "material", "and", "or"};
// read_unit_enum casts the index found here straight to Role, so the names must stay in the enum's
// order; kColorNames has the same tie to Color.
constexpr std::array<std::string_view, 6> kRoleNames = {"pawn", "knight", "bishop", "rook", "queen", "king"};
constexpr std::array<std::string_view, 2> kColorNames = {"white", "black"};

// How an error text names the JSON value it found.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // A parsed negative number is stored as signed and a non-negative one as unsigned; both are
    // worded alike, so the message does not reveal the storage.
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return base::describe_float(v.get<double>());
    case json::value_t::string: return "string " + base::debug_quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "unit";
  }
  return "unit";
}

std::unexpected<Error> invalid_type(const json& v, std::string_view expected) {
  return base::fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}
std::unexpected<Error> invalid_length(std::size_t n, std::string_view expected) {
  return base::fail(fmt::format("invalid length {}, expected {}", n, expected));
}
std::unexpected<Error> missing_field(std::string_view name) {
  return base::fail(fmt::format("missing field `{}`", name));
}
// A surplus element after a fixed-length sequence was read.
std::unexpected<Error> surplus(std::size_t total, std::size_t used) {
  // Four elements where three were used read "invalid length 4, expected 3 elements in sequence".
  return invalid_length(total, fmt::format("{} element{} in sequence", used, used == 1 ? "" : "s"));
}

R<std::string> read_string(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

R<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

R<uint16_t> read_u16(const json& v) {
  // Unsigned is tested first because is_number_integer also holds for unsigned values, and reading
  // a huge one as int64_t would change it. 65535 passes, 65536 is an invalid value, and 2.0 is an
  // invalid type since floats are not converted.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > 65535) return base::fail(fmt::format("invalid value: integer `{}`, expected u16", n));
    return static_cast<uint16_t>(n);
  }
  if (v.is_number_integer()) {
    // A JSON value built in code can hold a non-negative number in signed form, so the upper bound
    // is checked here as well as the sign.
    int64_t n = v.get<int64_t>();
    if (n < 0 || n > 65535) return base::fail(fmt::format("invalid value: integer `{}`, expected u16", n));
    return static_cast<uint16_t>(n);
  }
  return invalid_type(v, "u16");
}

// Matches an enum's variant name or, where allowed, its index.
template <std::size_t N>
R<std::size_t> read_identifier(const json& v, const std::array<std::string_view, N>& names,
                               std::string_view expected_names, bool allow_index) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The comparison is exact, so "Pawn" does not match "pawn".
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == s) return i;
    return base::fail(fmt::format("unknown variant `{}`, expected {}", s, expected_names));
  }
  // A negative or fractional number fails this test and ends as an invalid type, not as an index
  // out of range.
  if (allow_index && v.is_number_unsigned()) {
    uint64_t i = v.get<uint64_t>();
    if (i >= N)
      return base::fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", i, N));
    return static_cast<std::size_t>(i);
  }
  return invalid_type(v, "variant identifier");
}

constexpr std::string_view kCaseList = "one of `exact_position`, `pattern`, `material`, `and`, `or`";
constexpr std::string_view kRoleList = "one of `pawn`, `knight`, `bishop`, `rook`, `queen`, `king`";
constexpr std::string_view kColorList = "`white` or `black`";

// A unit enum: its name as a string, or a one-member object whose value is
// null or an empty object.
template <class E, std::size_t N>
R<E> read_unit_enum(const json& v, const std::array<std::string_view, N>& names, std::string_view list) {
  // "rook", {"rook": null} and {"rook": {}} all give index 3. Numeric indices are refused here,
  // unlike in nested query tags.
  if (v.is_string()) return static_cast<E>(TRY(read_identifier(v, names, list, false)));
  if (v.is_object()) {
    if (v.size() != 1) return base::fail(std::string("invalid value: map, expected map with a single key"));
    auto it = v.begin();
    // The key is wrapped as a JSON string so that it passes through the same name lookup and gives
    // the same error text as the plain form.
    std::size_t i = TRY(read_identifier(json(it.key()), names, list, false));
    const json& body = it.value();
    if (!(body.is_null() || (body.is_object() && body.empty()))) return invalid_type(body, "unit");
    return static_cast<E>(i);
  }
  return invalid_type(v, "string or map");
}

R<Role> read_role(const json& v) { return read_unit_enum<Role>(v, kRoleNames, kRoleList); }
R<Color> read_color(const json& v) { return read_unit_enum<Color>(v, kColorNames, kColorList); }

R<PieceConstraint> read_piece(const json& v) {
  constexpr std::string_view kName = "struct PieceConstraint";
  if (v.is_array()) {
    // Each length test comes just before the element it guards, so a bad early element is reported
    // ahead of a short array: ["pawn"] fails with length 1, but ["x"] fails on the unknown role.
    if (v.size() < 1) return invalid_length(0, "struct PieceConstraint with 3 elements");
    Role role = TRY(read_role(v[0]));
    if (v.size() < 2) return invalid_length(1, "struct PieceConstraint with 3 elements");
    Color color = TRY(read_color(v[1]));
    if (v.size() < 3) return invalid_length(2, "struct PieceConstraint with 3 elements");
    std::string square = TRY(read_string(v[2]));
    if (v.size() > 3) return surplus(v.size(), 3);
    return PieceConstraint{role, color, std::move(square)};
  }
  if (!v.is_object()) return invalid_type(v, kName);
  std::optional<Role> role;
  std::optional<Color> color;
  std::optional<std::string> square;
  // Unknown members are skipped. The JSON object iterates in key order, so a bad "color" is
  // reported before a bad "role"; absent members are only noticed after every present one has been
  // read.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "role") role = TRY(read_role(it.value()));
    else if (it.key() == "color") color = TRY(read_color(it.value()));
    else if (it.key() == "square") square = TRY(read_string(it.value()));
  }
  if (!role) return missing_field("role");
  if (!color) return missing_field("color");
  if (!square) return missing_field("square");
  return PieceConstraint{*role, *color, std::move(*square)};
}

R<MaterialCount> read_count(const json& v) {
  constexpr std::string_view kName = "struct MaterialCount";
  if (v.is_array()) {
    if (v.size() < 1) return invalid_length(0, "struct MaterialCount with 3 elements");
    Role role = TRY(read_role(v[0]));
    if (v.size() < 2) return invalid_length(1, "struct MaterialCount with 3 elements");
    Color color = TRY(read_color(v[1]));
    if (v.size() < 3) return invalid_length(2, "struct MaterialCount with 3 elements");
    uint16_t count = TRY(read_u16(v[2]));
    if (v.size() > 3) return surplus(v.size(), 3);
    return MaterialCount{role, color, count};
  }
  if (!v.is_object()) return invalid_type(v, kName);
  std::optional<Role> role;
  std::optional<Color> color;
  std::optional<uint16_t> count;
  // As in read_piece, key order decides which type error wins: "color", "count", then "role". The
  // optionals tell an absent count from a count of 0, which is valid.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "role") role = TRY(read_role(it.value()));
    else if (it.key() == "color") color = TRY(read_color(it.value()));
    else if (it.key() == "count") count = TRY(read_u16(it.value()));
  }
  if (!role) return missing_field("role");
  if (!color) return missing_field("color");
  if (!count) return missing_field("count");
  return MaterialCount{*role, *color, *count};
}

template <class T, class F>
R<std::vector<T>> read_list(const json& v, F read_one) {
  // An empty array is a valid, empty list. One bad element fails the whole list, and the elements
  // read before it are dropped.
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const json& e : v) out.push_back(TRY(read_one(e)));
  return out;
}

R<Query> read(const json& v, int depth, bool nested);

// The body of a case: in object form the members other than "kind", in array
// form the elements after the tag (`first` is the first of them).
R<Query> read_case(std::size_t which, const json& v, std::size_t first, int depth) {
  const bool array = v.is_array();
  // read passes first = 1 only for a non-empty array, so the subtraction cannot wrap. ["material",
  // [], true] gives n = 2, with elem(0) the list and elem(1) the flag.
  const std::size_t n = array ? v.size() - first : 0;
  auto elem = [&](std::size_t i) -> const json& { return v[first + i]; };
  // Returns a pointer into v, or null when the member is absent, so a member present with a null
  // value still reaches its reader and fails on type.
  auto member = [&](const char* name) -> const json* {
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  switch (which) {
    case 0: {  // exact_position
      if (array) {
        if (n < 1) return invalid_length(0, "struct variant Query::ExactPosition with 1 element");
        std::string fen = TRY(read_string(elem(0)));
        if (n > 1) return surplus(n, 1);
        return Query{ExactPosition{std::move(fen)}};
      }
      const json* fen = member("fen");
      if (!fen) return missing_field("fen");
      return Query{ExactPosition{TRY(read_string(*fen))}};
    }
    case 1: {  // pattern
      if (array) {
        if (n < 1) return invalid_length(0, "struct variant Query::Pattern with 1 element");
        auto pieces = TRY(read_list<PieceConstraint>(elem(0), read_piece));
        if (n > 1) return surplus(n, 1);
        return Query{Pattern{std::move(pieces)}};
      }
      const json* pieces = member("pieces");
      if (!pieces) return missing_field("pieces");
      return Query{Pattern{TRY(read_list<PieceConstraint>(*pieces, read_piece))}};
    }
    case 2: {  // material
      if (array) {
        if (n < 1) return invalid_length(0, "struct variant Query::Material with 2 elements");
        auto counts = TRY(read_list<MaterialCount>(elem(0), read_count));
        // The flag may be left out in array form too: with n = 1 it is false. An explicit null is
        // still an error.
        bool any_color = n >= 2 ? TRY(read_bool(elem(1))) : false;
        if (n > 2) return surplus(n, 2);
        return Query{Material{std::move(counts), any_color}};
      }
      // Members are visited in the object's order: "any_color" sorts before
      // "counts", so its type error comes first.
      std::optional<bool> any_color;
      if (const json* a = member("any_color")) any_color = TRY(read_bool(*a));
      const json* counts = member("counts");
      if (!counts) return missing_field("counts");
      auto list = TRY(read_list<MaterialCount>(*counts, read_count));
      return Query{Material{std::move(list), any_color.value_or(false)}};
    }
    default: {  // and, or
      // The parts are the elements after the tag, as in ["and", q1, q2], so an object tagged "and"
      // or "or" is refused. A tag alone gives an empty list of parts.
      if (!array) return base::fail(std::string("invalid type: map, expected a sequence"));
      std::vector<Query> parts;
      parts.reserve(n);
      // Passing nested = true lets a part's tag be a number: inside "or", [0, "..."] reads as an
      // exact_position.
      for (std::size_t i = 0; i < n; ++i) parts.push_back(TRY(read(elem(i), depth + 1, true)));
      if (which == 3) return Query{And{std::move(parts)}};
      return Query{Or{std::move(parts)}};
    }
  }
}

R<Query> read(const json& v, int depth, bool nested) {
  // The outermost query has depth 1, so one at depth 128 is read and one at 129 fails. Testing
  // before the value is looked at bounds the recursion with read_case.
  if (depth > kMaxQueryDepth) return base::fail(std::string("recursion limit exceeded"));
  if (v.is_object()) {
    auto kind = v.find("kind");
    if (kind == v.end()) return missing_field("kind");
    // The nested flag doubles as allow_index: the outermost tag must be a name, while a part may
    // use the index, such as 2 for "material".
    std::size_t which = TRY(read_identifier(*kind, kCaseNames, kCaseList, nested));
    return read_case(which, v, 0, depth);
  }
  if (v.is_array()) {
    if (v.empty()) return missing_field("kind");
    std::size_t which = TRY(read_identifier(v[0], kCaseNames, kCaseList, nested));
    return read_case(which, v, 1, depth);
  }
  return invalid_type(v, "internally tagged enum Query");
}

}  // namespace

base::Result<Query, std::string> read_query(const nlohmann::json& value) { return read(value, 1, false); }

}  // namespace core
