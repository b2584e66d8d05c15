// pgn: reads a PGN file (plain or .pgn.gz), replays every game and prints one
// JSON line per game plus a summary line. classify: names the opening of a
// SAN line from the built-in ECO catalogue.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "command.h"
#include "core/replay.h"
#include "core/resolved_tree.h"
#include "core/search_result.h"
#include "openings/catalog.h"
#include "pgn/game_reader.h"
#include "pgn/source.h"

namespace {

// Text stays valid JSON even if a caller handed us invalid UTF-8.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A JSON string as nlohmann::json writes it (UTF-8 passed through, control
// characters escaped). Written by hand: this line is the hot path of the
// benchmark, and building a JSON tree per game would cost more than reading it.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// A small number in decimal, without a temporary string.
void append_uint(std::string& out, unsigned value) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_member(std::string& out, std::string_view name, std::string_view value, bool first = false) {
  if (!first) out.push_back(',');
  append_string(out, name);
  out.push_back(':');
  append_string(out, value);
}

void append_number(std::string& out, std::string_view name, unsigned value) {
  out.push_back(',');
  append_string(out, name);
  out.push_back(':');
  append_uint(out, value);
}

void append_nags(std::string& out, const std::vector<uint8_t>& nags) {
  out += ",\"nags\":[";
  for (std::size_t i = 0; i < nags.size(); ++i) {
    if (i) out.push_back(',');
    append_uint(out, nags[i]);
  }
  out.push_back(']');
}

void append_line(std::string& out, const core::ResolvedLine& line);

// A resolved node as core::to_json writes it, members in ascending order.
void append_node(std::string& out, const core::ResolvedNode& node) {
  out.push_back('{');
  if (node.comment) append_member(out, "comment", *node.comment, true);
  append_member(out, "fen", node.fen, !node.comment);
  if (!node.nags.empty()) append_nags(out, node.nags);
  append_member(out, "san", node.san);
  if (!node.variations.empty()) {
    out += ",\"variations\":[";
    for (std::size_t i = 0; i < node.variations.size(); ++i) {
      if (i) out.push_back(',');
      append_line(out, node.variations[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void append_line(std::string& out, const core::ResolvedLine& line) {
  out.push_back('[');
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (i) out.push_back(',');
    append_node(out, line[i]);
  }
  out.push_back(']');
}

// Whether every comment of a line is valid UTF-8, so that the hand-written
// form equals the JSON writer's (which would replace invalid bytes). SAN and
// FEN texts are written by the rules module in ASCII.
bool all_valid_utf8(const core::ResolvedLine& line) {
  for (const core::ResolvedNode& n : line) {
    if (n.comment && !base::is_valid_utf8(*n.comment)) return false;
    for (const core::ResolvedLine& v : n.variations)
      if (!all_valid_utf8(v)) return false;
  }
  return true;
}

// The resolved tree as dump(core::to_json(tree)) writes it, without
// building a JSON value: annotated games are a large share of real files.
void append_tree(std::string& out, const core::ResolvedTree& tree) {
  if ((tree.prelude && !base::is_valid_utf8(*tree.prelude)) || !all_valid_utf8(tree.root)) {
    out += dump(core::to_json(tree));
    return;
  }
  out.push_back('{');
  if (tree.prelude) {
    append_member(out, "prelude", *tree.prelude, true);
    out.push_back(',');
  }
  append_string(out, "root");
  out.push_back(':');
  append_line(out, tree.root);
  out.push_back('}');
}

// One game as a JSON line, members in ascending order of name (as every
// JSON writer of the chess model orders them).
std::string game_line(const pgn::ParsedGame& game, const core::ReplayedMoves& replayed) {
  const core::GameMeta& m = game.meta;
  std::string out;
  out.reserve(512 + 8 * game.sans.size());
  out += "{\"error\":";
  if (replayed.error)
    append_string(out, replayed.error->text());
  else
    out += "null";
  out += ",\"meta\":{";
  append_member(out, "black", m.black, true);
  append_number(out, "black_elo", m.black_elo);
  append_member(out, "date", m.date);
  append_member(out, "eco", m.eco);
  append_member(out, "event", m.event);
  append_member(out, "opening", m.opening);
  append_member(out, "result", m.result);
  append_member(out, "round", m.round);
  append_member(out, "site", m.site);
  append_member(out, "white", m.white);
  append_number(out, "white_elo", m.white_elo);
  out += "},\"moves\":[";
  for (std::size_t i = 0; i < replayed.move_bytes.size(); ++i) {
    if (i) out.push_back(',');
    append_uint(out, replayed.move_bytes[i]);
  }
  out += "],\"sans\":[";
  for (std::size_t i = 0; i < game.sans.size(); ++i) {
    if (i) out.push_back(',');
    append_string(out, game.sans[i].text());
  }
  out += "],\"tree\":";
  if (game.tree)
    append_tree(out, core::resolve_tree(*game.tree));
  else
    out += "null";
  out.push_back('}');
  return out;
}

void run_pgn(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  auto source = pgn::GzipFileSource::open(path);
  if (!source) {
    std::fprintf(stderr, "marolin-tool pgn: %s\n", source.error().message.c_str());
    tool::exit_code() = 1;
    return;
  }
  static char out_buf[1 << 16];
  std::setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  pgn::GameReader reader(**source);
  uint64_t games = 0, plies = 0, errors = 0;
  for (;;) {
    auto next = reader.next_game();
    if (!next) {
      std::fflush(stdout);
      std::fprintf(stderr, "marolin-tool pgn: %s: %s\n", path.c_str(), next.error().message.c_str());
      tool::exit_code() = 1;
      break;
    }
    if (!*next) break;
    const pgn::ParsedGame& game = **next;
    // Only the bytes are printed: no position identities are built.
    core::ReplayedMoves replayed = core::replay_mainline_moves(game.sans);
    ++games;
    plies += replayed.move_bytes.size();
    if (replayed.error) ++errors;
    std::string line = game_line(game, replayed);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::string summary = fmt::format("games {} plies {} errors {} time_ms {}\n", games, plies, errors, ms);
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  std::fflush(stdout);
}

void run_classify(const std::vector<std::string>& args) {
  // The moves come as separate arguments or as one quoted argument.
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    std::istringstream in(arg);
    for (std::string w; in >> w;) words.push_back(std::move(w));
  }
  std::vector<rules::San> sans;
  for (const std::string& w : words) {
    auto san = rules::San::from_str(w);
    if (!san) {
      std::fprintf(stderr, "marolin-tool classify: not a SAN: \"%s\"\n", w.c_str());
      tool::exit_code() = 1;
      return;
    }
    sans.push_back(std::move(*san));
  }
  core::Replayed replayed = core::replay_mainline(sans);
  if (replayed.error) {
    std::fprintf(stderr, "marolin-tool classify: %s\n", replayed.error->text().c_str());
    tool::exit_code() = 1;
    return;
  }
  auto opening = openings::classify(replayed.move_bytes);
  std::puts(dump(opening ? openings::to_json(*opening) : nlohmann::json(nullptr)).c_str());
}

tool::Registration pgn_reg("pgn", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("pgn", "Read a PGN file (plain or .pgn.gz): one JSON line per game and a summary");
  auto path = std::make_shared<std::string>();
  cmd->add_option("file", *path, "PGN file")->required();
  cmd->callback([path] { run_pgn(*path); });
});

tool::Registration classify_reg("classify", [](CLI::App& app) {
  auto* cmd = app.add_subcommand("classify", "Name the opening of a SAN line from the ECO catalogue");
  auto sans = std::make_shared<std::vector<std::string>>();
  cmd->add_option("san", *sans, "Moves in SAN from the start position, as separate words or one quoted argument");
  cmd->callback([sans] { run_classify(*sans); });
});

}  // namespace
