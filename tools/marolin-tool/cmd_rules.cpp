// Sub-commands of the chess rules: perft, replay and fen.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "command.h"
#include "core/replay.h"
#include "rules/fen.h"
#include "rules/position.h"
#include "rules/uci.h"

namespace {

// Runs the chess rules from the command line: counting move trees, replaying SAN moves and passing
// a FEN through the parser and writer. Each registration at the end binds its arguments to shared
// storage, which its callback hands to the matching run function. Failures print a message and set
// the tool's exit code to 1 instead of ending the process. Only perft goes through this helper, so
// only there does "startpos" stand for a position, and its errors go to standard error, while
// replay and fen print theirs to standard output.
std::optional<rules::Chess> read_position(const std::string& text) {
  if (text == "startpos") return rules::Chess();
  auto pos = rules::parse_fen(text);
  if (!pos) {
    fmt::print(stderr, "{}\n", pos.error().text());
    return std::nullopt;
  }
  return *pos;
}

void run_perft(const std::string& fen, int depth, bool divide) {
  const auto pos = read_position(fen);
  if (!pos) {
    tool::exit_code() = 1;
    return;
  }
  if (divide) {
    const auto moves = pos->legal_moves();
    uint64_t total = 0;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      // At depth 1 the move itself is the leaf, so it counts as 1 without a further search.
      const uint64_t n = depth > 1 ? rules::perft(pos->apply_raw(moves[i]), depth - 1) : 1;
      total += n;
      fmt::print("{} {}: {}\n", i, rules::UciMove::from_move(moves[i]).to_string(), n);
    }
    fmt::print("total: {}\n", total);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const uint64_t nodes = rules::perft(*pos, depth);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const double secs = std::chrono::duration<double>(elapsed).count();
  // The rate uses the fractional seconds, not the truncated milliseconds: a run of 0.4 ms shows
  // time_ms 0 but still gets a rate.
  fmt::print("nodes {} time_ms {} nps {}\n", nodes, ms,
             secs > 0 ? static_cast<uint64_t>(static_cast<double>(nodes) / secs) : 0);
}

// Parses every move before replaying any, so unreadable text prints only its error, with its index
// counted from 0. An error from the replay itself comes last, after the bytes and positions that
// the result holds.
void run_replay(const std::vector<std::string>& sans) {
  std::vector<rules::San> list;
  list.reserve(sans.size());
  for (std::size_t i = 0; i < sans.size(); ++i) {
    auto san = rules::San::from_str(sans[i]);
    if (!san) {
      fmt::print("{}\n", core::ReplayError{sans[i], static_cast<uint32_t>(i)}.text());
      tool::exit_code() = 1;
      return;
    }
    list.push_back(std::move(*san));
  }
  const core::Replayed r = core::replay_mainline(list);
  std::string bytes;
  for (std::size_t i = 0; i < r.move_bytes.size(); ++i) bytes += fmt::format("{}{}", i ? " " : "", r.move_bytes[i]);
  fmt::print("{}\n", bytes);
  for (std::size_t i = 0; i < r.position_infos.size(); ++i) {
    const auto& info = r.position_infos[i];
    std::string setup;
    for (uint8_t b : info.setup) setup += fmt::format("{:02x}", b);
    // Zero-padded to 16 hex digits for the key and two per setup byte, so the columns keep their
    // width.
    fmt::print("{:016x} {}\n", info.zobrist, setup);
  }
  if (r.error) {
    fmt::print("{}\n", r.error->text());
    tool::exit_code() = 1;
  }
}

void run_fen(const std::string& text) {
  const auto pos = rules::parse_fen(text);
  if (!pos) {
    fmt::print("{}\n", pos.error().text());
    tool::exit_code() = 1;
    return;
  }
  fmt::print("{}\n", rules::write_fen(*pos));
}

struct PerftArgs {
  std::string fen;
  int depth = 1;
  bool divide = false;
};

tool::Registration perft_reg("perft", [](CLI::App& app) {
  auto args = std::make_shared<PerftArgs>();
  auto* cmd = app.add_subcommand("perft", "Count leaf positions of the legal move tree");
  cmd->add_option("fen", args->fen, "FEN text or startpos")->required();
  // The range is checked while the arguments are parsed, so run_perft never sees a negative depth
  // from here.
  cmd->add_option("depth", args->depth, "Depth in plies")->required()->check(CLI::Range(0, 12));
  cmd->add_flag("--divide", args->divide, "One line per legal move in generation order");
  cmd->callback([args] { run_perft(args->fen, args->depth, args->divide); });
});

tool::Registration replay_reg("replay", [](CLI::App& app) {
  auto sans = std::make_shared<std::vector<std::string>>();
  auto* cmd = app.add_subcommand("replay", "Replay SAN moves from the start position: move bytes, keys, setups");
  // Not required: without moves an empty list is replayed.
  cmd->add_option("san", *sans, "SAN moves");
  cmd->callback([sans] { run_replay(*sans); });
});

tool::Registration fen_reg("fen", [](CLI::App& app) {
  auto text = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand("fen", "Read a FEN and write it back");
  cmd->add_option("fen", *text, "FEN text")->required();
  cmd->callback([text] { run_fen(*text); });
});

}  // namespace
