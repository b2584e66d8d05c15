#include "store/puzzle_replay.h"

#include "rules/fen.h"
#include "rules/uci.h"
#include "rules/zobrist.h"

namespace store {
namespace {

// Plays the moves from the FEN's position and calls visit(position, key)
// for the start and after each move. Returns -1 when the FEN does not
// read, else 1 when every move played and 0 when one did not.
template <class Visit>
int walk(std::string_view fen, std::span<const std::string> moves, Visit&& visit) {
  auto start = rules::parse_fen(fen);
  if (!start) return -1;
  rules::Chess pos = std::move(*start);
  uint64_t key = pos.zobrist_hash();
  visit(pos, key);
  for (const std::string& text : moves) {
    const auto uci = rules::UciMove::from_str(text);
    if (!uci) return 0;
    const auto move = uci->to_move(pos);
    if (!move) return 0;
    const rules::Chess before = pos;
    pos.play_unchecked(*move);
    key = rules::zobrist::hash_after(key, before, *move, pos);
    visit(pos, key);
  }
  return 1;
}

}  // namespace

PuzzleReplay replay_puzzle(std::string_view fen, std::span<const std::string> moves) {
  PuzzleReplay out;
  const int done = walk(fen, moves, [&](const rules::Chess& pos, uint64_t key) {
    out.positions.push_back(core::PositionInfo::from_position(pos, key));
  });
  out.complete = done == 1;
  return out;
}

bool replay_puzzle_keys(std::string_view fen, std::span<const std::string> moves, std::vector<uint64_t>& keys) {
  return walk(fen, moves, [&](const rules::Chess&, uint64_t key) { keys.push_back(key); }) == 1;
}

}  // namespace store
