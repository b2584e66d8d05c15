// The fast SAN resolver against the straightforward one (build the ordered
// legal list, match the pattern against every move, take the match's place
// in the list) over every node of small trees below tricky positions and
// over random games. Any difference would change stored move bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rules/san.h"
#include "rules/san_index.h"
#include "rules_test_util.h"

namespace rules {
namespace {

using testing::from_fen;

// The reference: resolution against the materialised legal list.
base::Result<IndexedMove, SanMatchError> resolve_by_list(const Chess& pos, const SanPattern& pattern) {
  const MoveList legal = pos.legal_moves();
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < legal.size(); ++i) {
    if (!pattern.matches(legal[i], pos)) continue;
    if (found) return base::fail(SanMatchError::Ambiguous);
    found = i;
  }
  if (!found) return base::fail(SanMatchError::NoMatch);
  return IndexedMove{legal[*found], *found};
}

// The reference SAN writer: disambiguation from the whole legal list.
std::string reference_san(const Chess& pos, const Move& m) {
  std::string out;
  const Board& b = pos.board();
  if (m.is_castle()) {
    out = m.to.file() > m.from.file() ? "O-O" : "O-O-O";
  } else {
    const Role role = b.piece_at(m.from)->role;
    const bool capture = m.is_en_passant() || b.is_occupied(m.to);
    if (role == Role::Pawn) {
      if (capture) out += std::string(1, static_cast<char>('a' + m.from.file())) + "x";
      out += m.to.name();
      if (m.is_normal() && m.promotion) out += std::string("=") + role_letter(*m.promotion);
    } else {
      out += role_letter(role);
      bool any = false, same_file = false, same_rank = false;
      for (const Move& o : pos.legal_moves()) {
        if (o == m || o.to != m.to || b.piece_at(o.from)->role != role) continue;
        any = true;
        same_file |= o.from.file() == m.from.file();
        same_rank |= o.from.rank() == m.from.rank();
      }
      if (any) {
        if (!same_file) out += static_cast<char>('a' + m.from.file());
        else if (!same_rank) out += static_cast<char>('1' + m.from.rank());
        else out += m.from.name();
      }
      if (capture) out += 'x';
      out += m.to.name();
    }
  }
  const Chess after = pos.apply_raw(m);
  if (after.in_check()) out += after.legal_moves().empty() ? '#' : '+';
  return out;
}

std::string describe(const base::Result<IndexedMove, SanMatchError>& r) {
  if (!r) return r.error() == SanMatchError::Ambiguous ? "ambiguous" : "no match";
  return testing::uci(r->move) + " #" + std::to_string(r->index);
}

// Patterns derived from a legal move's SAN: the SAN itself and variants
// that drop the disambiguation, flip the capture mark, drop or change the
// promotion, or name a king move onto a castling square, so that both
// ambiguous and unmatched answers are compared too.
std::vector<SanPattern> patterns_for(const Chess& pos, const Move& m) {
  std::vector<SanPattern> out;
  const auto exact = SanPattern::parse(move_to_san(pos, m));
  EXPECT_TRUE(exact.has_value());
  if (!exact) return out;
  out.push_back(*exact);
  if (exact->kind == SanPattern::Kind::Castle) {
    SanPattern k = *exact;
    k.kind = SanPattern::Kind::Normal;
    k.role = Role::King;
    k.to = m.to;
    out.push_back(k);
    return out;
  }
  SanPattern loose = *exact;
  loose.from_file.reset();
  loose.from_rank.reset();
  out.push_back(loose);
  SanPattern flipped = loose;
  flipped.capture = !flipped.capture;
  out.push_back(flipped);
  SanPattern promo = loose;
  promo.promotion = promo.promotion ? std::nullopt : std::optional<Role>(Role::Queen);
  out.push_back(promo);
  SanPattern king_promo = *exact;
  king_promo.promotion = Role::King;
  out.push_back(king_promo);
  SanPattern other_role = loose;
  other_role.role = static_cast<Role>((index(loose.role) + 1) % 6);
  out.push_back(other_role);
  return out;
}

// Checks every legal move of one position.
void check_position(const Chess& pos) {
  const MoveList legal = pos.legal_moves();
  for (std::size_t i = 0; i < legal.size(); ++i) {
    ASSERT_EQ(legal_move_index(pos, legal[i]), i) << testing::uci(legal[i]);
    ASSERT_EQ(move_to_san(pos, legal[i]), reference_san(pos, legal[i])) << testing::uci(legal[i]);
    for (const SanPattern& p : patterns_for(pos, legal[i])) {
      const auto fast = resolve_san_indexed(pos, p);
      const auto slow = resolve_by_list(pos, p);
      ASSERT_EQ(describe(fast), describe(slow)) << "after move " << testing::uci(legal[i]);
      if (fast) {
        ASSERT_EQ(fast->move, slow->move);
      }
    }
    const auto by_text = san_to_move(pos, move_to_san(pos, legal[i]));
    ASSERT_TRUE(by_text.has_value());
    ASSERT_EQ(*by_text, legal[i]);
  }
}

void check_tree(const Chess& pos, int depth) {
  check_position(pos);
  if (::testing::Test::HasFatalFailure() || depth == 0) return;
  for (const Move& m : pos.legal_moves()) {
    check_tree(pos.apply_raw(m), depth - 1);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Trees below positions full of pins, en-passant captures that uncover
// checks, promotions with and without capture, castling through attacked
// squares, checks and double checks, and two kings of one colour.
TEST(SanIndex, AgreesWithListOverTrees) {
  const struct {
    const char* fen;
    int depth;
  } cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 3},
      {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 2},
      {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 4},
      {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 2},
      {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 2},
      {"8/8/8/K2pP2q/8/8/8/7k w - d6 0 2", 2},            // en passant would expose the king on the rank
      {"8/8/3k4/2pP4/8/8/8/6BK w - c6 0 2", 2},            // en passant answers a check
      {"4k3/8/8/8/8/8/8/R2NK2R w KQ - 0 1", 2},            // castling blocked, knight disambiguation
      {"4k3/1P6/8/8/8/8/6p1/4K2R w K - 0 1", 3},           // promotions on both sides
      {"3r3k/8/8/8/8/8/3N1N2/R2QK2R w KQ - 0 1", 2},       // pins on the file, several rooks and knights
      {"4k3/8/8/4r3/8/8/3Q1Q2/4K3 w - - 0 1", 2},          // check by rook, queens to block
      {"4k3/8/8/1b6/8/8/8/R3K2n b - - 0 1", 1},           // double attack surroundings
      {"4k3/8/8/8/8/5n2/8/4K2R w K - 0 1", 1},            // check by knight: no castling
      {"K6k/8/8/8/8/8/8/K6R w - - 0 1", 2},                // two white kings
      {"1Q1Q1Q2/8/1Q1Q1Q2/3k4/1Q3Q2/8/1Q1Q1Q2/K7 w - - 0 1", 1},  // many queens on one target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fen);
    check_tree(from_fen(c.fen), c.depth);
    if (HasFatalFailure()) return;
  }
}

TEST(SanIndex, AgreesWithListOverRandomGames) {
  std::mt19937_64 rng(7);
  for (int game = 0; game < 100; ++game) {
    Chess pos;
    for (int ply = 0; ply < 200; ++ply) {
      check_position(pos);
      if (HasFatalFailure()) return;
      const MoveList legal = pos.legal_moves();
      if (legal.empty()) break;
      pos.play_unchecked(legal[rng() % legal.size()]);
    }
  }
}

}  // namespace
}  // namespace rules
