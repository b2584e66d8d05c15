#include "eval/search.h"

#include <algorithm>

#include "eval/evaluate.h"
#include "rules/san.h"

namespace eval {
namespace {

using Pv = std::vector<rules::Move>;

// Ordering values of pawn, knight, bishop, rook, queen and king.
constexpr int32_t ORDER_VALUE[6] = {100, 320, 330, 500, 900, 20'000};

int32_t stand_pat(const rules::Chess& pos) {
  int32_t s = evaluate(pos).total.blended;
  return pos.turn() == rules::Color::White ? s : -s;
}

void set_pv(Pv& pv, const rules::Move& m, const Pv& child) {
  pv.clear();
  pv.push_back(m);
  pv.insert(pv.end(), child.begin(), child.end());
}

int32_t quiesce(const rules::Chess& pos, int32_t alpha, int32_t beta, Pv& pv, uint64_t& nodes) {
  ++nodes;
  pv.clear();
  int32_t stand = stand_pat(pos);
  if (stand >= beta) return beta;
  int32_t c = std::max(alpha, stand);

  // Captures only: a move onto an occupied square (en passant and castling
  // land on empty squares; a promotion counts only when it captures).
  rules::MoveList captures;
  const rules::Board& board = pos.board();
  for (const rules::Move& m : pos.legal_moves())
    if (board.is_occupied(m.to)) captures.push_back(m);
  order_moves(captures, pos);

  Pv child;
  for (const rules::Move& m : captures) {
    int32_t h = -quiesce(pos.apply_raw(m), -beta, -c, child, nodes);
    if (h > c) {
      set_pv(pv, m, child);
      c = h;
      if (h >= beta || nodes > NODE_BUDGET) break;
    } else if (c >= beta || nodes > NODE_BUDGET) {
      break;
    }
  }
  return c;
}

int32_t negamax(const rules::Chess& pos, int32_t depth, int32_t alpha, int32_t beta, Pv& pv, uint64_t& nodes) {
  ++nodes;
  if (depth <= 0) return quiesce(pos, alpha, beta, pv, nodes);
  pv.clear();
  rules::MoveList moves = pos.legal_moves();
  if (moves.empty()) return pos.in_check() ? MATE_SCORE : 0;
  order_moves(moves, pos);

  int32_t best = -SCORE_INFINITY;
  Pv child;
  for (const rules::Move& m : moves) {
    // The budget is looked at only after a child was searched, so every node
    // searches at least its first move.
    int32_t h = -negamax(pos.apply_raw(m), depth - 1, -beta, -alpha, child, nodes);
    if (h > best) {
      set_pv(pv, m, child);
      alpha = std::max(alpha, h);
      best = h;
      if (alpha >= beta || nodes > NODE_BUDGET) break;
    } else if (alpha >= beta || nodes > NODE_BUDGET) {
      break;
    }
  }
  return best;
}

// Plays a principal variation from `pos`; a move that does not play leaves
// the position as it was. Appends each move's SAN to `line` when given.
rules::Chess walk(const rules::Chess& pos, const Pv& pv, std::vector<std::string>* line) {
  rules::Chess running = pos;
  for (const rules::Move& m : pv) {
    auto next = running.play(m);
    if (!next) continue;
    if (line) line->push_back(rules::move_to_san(running, m));
    running = *next;
  }
  return running;
}

}  // namespace

int32_t order_key(const rules::Move& m, const rules::Chess& pos) {
  const rules::Board& board = pos.board();
  auto victim = board.piece_at(m.to);
  if (!victim) return 0;
  auto attacker = board.piece_at(m.from);
  int32_t attacker_value = attacker ? ORDER_VALUE[rules::index(attacker->role)] : 0;
  return -(1'000'000 + 100 * ORDER_VALUE[rules::index(victim->role)]) + attacker_value;
}

void order_moves(rules::MoveList& moves, const rules::Chess& pos) {
  if (moves.size() < 2) return;
  struct Keyed {
    int32_t key;
    rules::Move move;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(moves.size());
  for (const rules::Move& m : moves) keyed.push_back({order_key(m, pos), m});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  for (std::size_t i = 0; i < keyed.size(); ++i) moves[i] = keyed[i].move;
}

Searched search(const rules::Chess& pos, uint32_t depth) {
  int32_t d = static_cast<int32_t>(std::clamp<uint32_t>(depth, 1, MAX_SEARCH_DEPTH));
  Pv pv;
  uint64_t nodes = 0;
  int32_t s = negamax(pos, d, -SCORE_INFINITY, SCORE_INFINITY, pv, nodes);
  Searched result;
  result.score = pos.turn() == rules::Color::White ? s : -s;
  result.leaf = walk(pos, pv, &result.line);
  return result;
}

rules::Chess settle(const rules::Chess& pos) {
  Pv pv;
  uint64_t nodes = 0;
  quiesce(pos, -SCORE_INFINITY, SCORE_INFINITY, pv, nodes);
  return walk(pos, pv, nullptr);
}

}  // namespace eval
