// The position query language: one exact position, a pattern of pieces on
// squares, piece counts per side, or an "and"/"or" of sub-queries. Queries
// arrive as JSON (object form tagged by "kind", or array form tagged by the
// first element) and are only ever read, never written.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace core {

// The query language's own role and colour, with JSON names; same cases and
// order as the board's.
enum class Role : uint8_t { Pawn, Knight, Bishop, Rook, Queen, King };
enum class Color : uint8_t { White, Black };

// A piece of a role and colour on a square (the square name is not checked).
struct PieceConstraint {
  Role role;
  Color color;
  std::string square;
  bool operator==(const PieceConstraint&) const = default;
};

// How many pieces of a role and colour.
struct MaterialCount {
  Role role;
  Color color;
  uint16_t count;
  bool operator==(const MaterialCount&) const = default;
};

struct Query;

struct ExactPosition {
  std::string fen;  // FEN or EPD, not validated here
  bool operator==(const ExactPosition&) const = default;
};
struct Pattern {
  std::vector<PieceConstraint> pieces;
  bool operator==(const Pattern&) const = default;
};
struct Material {
  std::vector<MaterialCount> counts;
  bool any_color = false;  // the colours of the counted pieces do not matter
  bool operator==(const Material&) const = default;
};
struct And {
  std::vector<Query> queries;  // all must hold
  bool operator==(const And&) const;
};
struct Or {
  std::vector<Query> queries;  // one must hold
  bool operator==(const Or&) const;
};

// A query; the alternative's index is the case's variant index.
struct Query {
  std::variant<ExactPosition, Pattern, Material, And, Or> value;
  bool operator==(const Query&) const = default;
};

inline bool And::operator==(const And& o) const { return queries == o.queries; }
inline bool Or::operator==(const Or& o) const { return queries == o.queries; }

// Deepest "and"/"or" nesting the reader accepts; beyond it the reading fails
// with "recursion limit exceeded" rather than descending without bound.
inline constexpr int kMaxQueryDepth = 128;

// Reads a query from a parsed JSON value; the error is the reader's text.
base::Result<Query, std::string> read_query(const nlohmann::json& value);

}  // namespace core
