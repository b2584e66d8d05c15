#include "store/internal/puzzle_replay.h"

#include "rules/fen.h"
#include "rules/uci.h"
#include "rules/zobrist.h"

namespace store {
namespace {

// A move text as the UCI reader reads it. Collections write moves as four
// or five lower-case characters, which are read here without the reader's
// trimming of Unicode white space; every other text goes to the reader.
std::optional<rules::UciMove> read_uci(std::string_view text) {
  auto square = [](char file, char rank) -> std::optional<rules::Square> {
    if (file < 'a' || file > 'h' || rank < '1' || rank > '8') return std::nullopt;
    return rules::Square(static_cast<uint8_t>((rank - '1') * 8 + (file - 'a')));
  };
  if (text.size() == 4 || text.size() == 5) {
    const auto from = square(text[0], text[1]);
    const auto to = square(text[2], text[3]);
    if (from && to) {
      if (text.size() == 4) return rules::UciMove{*from, *to, std::nullopt};
      switch (text[4]) {
        case 'q': return rules::UciMove{*from, *to, rules::Role::Queen};
        case 'r': return rules::UciMove{*from, *to, rules::Role::Rook};
        case 'b': return rules::UciMove{*from, *to, rules::Role::Bishop};
        case 'n': return rules::UciMove{*from, *to, rules::Role::Knight};
        default: break;
      }
    }
  }
  auto read = rules::UciMove::from_str(text);
  if (!read) return std::nullopt;
  return *read;
}

// Plays the moves from the FEN's position and calls visit(position, key)
// for the start and after each move. Returns -1 when the FEN does not
// read, else 1 when every move played and 0 when one did not.
template <class Moves, class Visit>
int walk(std::string_view fen, const Moves& moves, Visit&& visit) {
  auto start = rules::parse_fen(fen);
  if (!start) return -1;
  rules::Chess pos = std::move(*start);
  uint64_t key = pos.zobrist_hash();
  visit(pos, key);
  for (const auto& text : moves) {
    const auto uci = read_uci(text);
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

size_t replay_puzzle_keys(std::string_view fen, std::span<const std::string_view> moves, uint64_t* keys,
                          bool& complete) {
  size_t n = 0;
  complete = walk(fen, moves, [&](const rules::Chess&, uint64_t key) { keys[n++] = key; }) == 1;
  return n;
}

}  // namespace store
