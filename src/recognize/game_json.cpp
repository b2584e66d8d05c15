/*
 * Writes a fitted game out as compact JSON and rebuilds such a game from the plies the page sends
 * back. The command's path runs from the strict parse of the argument, through a PlyRead and then
 * a CellReading for each ply, to Game::from_readings and out through game_to_json. The writing
 * helpers append to one shared string and carry the punctuation inside their literals, so key
 * order and commas are fixed by the order of the statements. Reading stops at the first failure
 * and returns it as a BadArgument error.
 */
#include "recognize/game_json.h"

#include <fmt/format.h>

#include <array>

#include "recognize/json_text.h"
#include "recognize/record_reader.h"
#include "recognize/strict_json.h"

namespace recognize {
namespace {

using json_text::append_string;

// An absent text becomes a bare null while a present but empty one is still written as a string,
// so a blank cell stays distinct from an empty reading.
void append_optional(std::string& out, const std::optional<std::string>& t) {
  if (t) {
    append_string(out, *t);
  } else {
    out += "null";
  }
}

void append_texts(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes before every element but the first, so an empty list gives [] and two texts
    // give one comma.
    if (i > 0) out += ',';
    append_string(out, list[i]);
  }
  out += ']';
}

// Keys in ascending order within every object.
void append_status(std::string& out, const core::PlyStatus& status) {
  if (const auto* a = std::get_if<core::Ambiguous>(&status)) {
    out += "{\"alternatives\":";
    append_texts(out, a->alternatives);
    out += ",\"kind\":\"ambiguous\"}";
  } else if (const auto* i = std::get_if<core::Illegal>(&status)) {
    const core::Diagnostics& d = i->diagnostics;
    out += "{\"blocked_by\":";
    append_optional(out, d.blocked_by);
    out += ",\"comment\":";
    append_string(out, d.comment);
    out += ",\"kind\":\"illegal\",\"near_misses\":";
    append_texts(out, d.near_misses);
    out += ",\"origins\":[";
    for (std::size_t k = 0; k < d.origins.size(); ++k) {
      const core::OriginRelation& o = d.origins[k];
      if (k > 0) out += ',';
      out += "{\"from\":";
      append_string(out, o.from);
      out += ",\"note\":";
      append_string(out, o.note);
      // This literal also closes the origin's object, so nothing may be appended to it afterwards.
      out += o.reaches ? ",\"reaches\":true}" : ",\"reaches\":false}";
    }
    out += "]}";
  } else if (std::holds_alternative<core::Legal>(status)) {
    out += "{\"kind\":\"legal\"}";
  } else if (std::holds_alternative<core::Uncertain>(status)) {
    out += "{\"kind\":\"uncertain\"}";
  } else {
    // The last branch takes whatever the tests above leave, which is Blank; a status added to
    // PlyStatus needs its own branch or it would be written as blank.
    out += "{\"kind\":\"blank\"}";
  }
}

// Each field pairs a key and a required flag with a lambda that stores the value in `p`. TRY
// inside a lambda leaves only that lambda, so a bad value comes back through read_record's result.
// The fields stand in the order of the array form.
base::Result<PlyRead, std::string> read_ply(const strict::Value& v) {
  PlyRead p;
  const std::array<strict::Field, 3> fields{{
      {"move_number", true,
       [&](const strict::Value& x) -> strict::ReadResult { p.move_number = TRY(strict::read_u32(x)); return {}; }},
      {"side", true,
       [&](const strict::Value& x) -> strict::ReadResult { p.side = TRY(strict::read_string(x)); return {}; }},
      {"read", false,
       [&](const strict::Value& x) -> strict::ReadResult { p.read = TRY(strict::read_optional_string(x)); return {}; }},
  }};
  TRY_VOID(strict::read_record(v, "PlyRead", fields));
  return p;
}

Error argument_error(std::string_view reason) {
  return Error{ErrorCode::BadArgument,
               fmt::format("invalid args `plies` for command `{}`: {}", kRevalidateCommand, reason)};
}

}  // namespace

std::string game_to_json(const scoresheet::Game& game) {
  const std::string pgn = game.to_pgn();
  std::string out;
  // Only a size estimate: a PGN of 400 bytes with 80 plies reserves 800 + 7680 + 64 = 8544 bytes,
  // and a longer text simply grows the string.
  out.reserve(pgn.size() * 2 + game.plies.size() * 96 + 64);
  out += game.is_all_legal() ? "{\"all_legal\":true,\"pgn\":" : "{\"all_legal\":false,\"pgn\":";
  append_string(out, pgn);
  out += ",\"plies\":[";
  for (std::size_t i = 0; i < game.plies.size(); ++i) {
    const scoresheet::GamePly& p = game.plies[i];
    if (i > 0) out += ',';
    out += "{\"move_number\":";
    out += std::to_string(p.move_number);
    out += ",\"read\":";
    append_optional(out, p.read);
    out += ",\"san\":";
    append_optional(out, p.san);
    out += p.side == Side::White ? ",\"side\":\"white\",\"status\":" : ",\"side\":\"black\",\"status\":";
    append_status(out, p.status);
    out += '}';
  }
  out += "],\"review_count\":";
  out += std::to_string(game.review_count());
  out += '}';
  return out;
}

base::Result<std::vector<PlyRead>, Error> read_revalidate_args(std::string_view args_json) {
  auto tree = strict::parse_strict(args_json);
  if (!tree) return base::fail(argument_error(tree.error()));
  if (tree->kind != strict::Value::Kind::Object)
    return base::fail(argument_error("invalid type: " + strict::describe(*tree) + ", expected a map"));
  std::optional<std::vector<PlyRead>> plies;
  // Walks all members instead of stopping at the first match, because a second `plies` must be
  // refused even when the first one read well. Other keys are skipped.
  for (const auto& [key, value] : tree->members) {
    if (key != "plies") continue;
    if (plies) return base::fail(argument_error("duplicate field `plies`"));
    auto list = strict::read_array<PlyRead>(value, read_ply);
    if (!list) return base::fail(argument_error(list.error()));
    plies = std::move(*list);
  }
  // Tests for the key, not for content: {} fails here, while {"plies":[]} passes with an empty
  // list.
  if (!plies)
    return base::fail(Error{ErrorCode::BadArgument,
                            fmt::format("command {} missing required key plies", kRevalidateCommand)});
  return std::move(*plies);
}

std::vector<CellReading> cells_from_plies(std::span<const PlyRead> plies) {
  std::vector<CellReading> cells;
  cells.reserve(plies.size());
  for (const PlyRead& p : plies) {
    CellReading c;
    c.move_number = p.move_number;
    // The comparison is exact, so "White" with a capital gives Black.
    c.side = p.side == "white" ? Side::White : Side::Black;
    if (p.read) c.candidates.push_back(Candidate{*p.read, 1.0f});
    cells.push_back(std::move(c));
  }
  return cells;
}

base::Result<std::string, Error> revalidate_scoresheet(std::string_view args_json) {
  const std::vector<PlyRead> plies = TRY(read_revalidate_args(args_json));
  return game_to_json(scoresheet::Game::from_readings(cells_from_plies(plies), scoresheet::Headers{}));
}

}  // namespace recognize
