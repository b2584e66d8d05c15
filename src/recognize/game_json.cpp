#include "recognize/game_json.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "recognize/record_reader.h"
#include "recognize/strict_json.h"

namespace recognize {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

json status_to_json(const core::PlyStatus& status) {
  struct Visitor {
    json operator()(const core::Legal&) const { return json{{"kind", "legal"}}; }
    json operator()(const core::Ambiguous& a) const {
      return json{{"kind", "ambiguous"}, {"alternatives", a.alternatives}};
    }
    json operator()(const core::Illegal& i) const {
      const core::Diagnostics& d = i.diagnostics;
      json origins = json::array();
      for (const core::OriginRelation& o : d.origins)
        origins.push_back(json{{"from", o.from}, {"note", o.note}, {"reaches", o.reaches}});
      return json{{"kind", "illegal"},
                  {"blocked_by", optional_text(d.blocked_by)},
                  {"comment", d.comment},
                  {"near_misses", d.near_misses},
                  {"origins", std::move(origins)}};
    }
    json operator()(const core::Uncertain&) const { return json{{"kind", "uncertain"}}; }
    json operator()(const core::Blank&) const { return json{{"kind", "blank"}}; }
  };
  return std::visit(Visitor{}, status);
}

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

json game_to_json(const scoresheet::Game& game) {
  json plies = json::array();
  for (const scoresheet::GamePly& p : game.plies) {
    plies.push_back(json{{"move_number", p.move_number},
                         {"read", optional_text(p.read)},
                         {"san", optional_text(p.san)},
                         {"side", side_name(p.side)},
                         {"status", status_to_json(p.status)}});
  }
  return json{{"all_legal", game.is_all_legal()},
              {"pgn", game.to_pgn()},
              {"plies", std::move(plies)},
              {"review_count", game.review_count()}};
}

base::Result<std::vector<PlyRead>, Error> read_revalidate_args(std::string_view args_json) {
  auto tree = strict::parse_strict(args_json);
  if (!tree) return base::fail(argument_error(tree.error()));
  if (tree->kind != strict::Value::Kind::Object)
    return base::fail(argument_error("invalid type: " + strict::describe(*tree) + ", expected a map"));
  std::optional<std::vector<PlyRead>> plies;
  for (const auto& [key, value] : tree->members) {
    if (key != "plies") continue;
    if (plies) return base::fail(argument_error("duplicate field `plies`"));
    auto list = strict::read_array<PlyRead>(value, read_ply);
    if (!list) return base::fail(argument_error(list.error()));
    plies = std::move(*list);
  }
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
    c.side = p.side == "white" ? Side::White : Side::Black;
    if (p.read) c.candidates.push_back(Candidate{*p.read, 1.0f});
    cells.push_back(std::move(c));
  }
  return cells;
}

base::Result<json, Error> revalidate_scoresheet(std::string_view args_json) {
  const std::vector<PlyRead> plies = TRY(read_revalidate_args(args_json));
  return game_to_json(scoresheet::Game::from_readings(cells_from_plies(plies), scoresheet::Headers{}));
}

}  // namespace recognize
