// The replay against the straightforward reference over random legal games,
// written in SAN as the PGN reader would hand them over, including games
// with a bad move somewhere in them.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "replay_reference.h"
#include "rules/san.h"

namespace core {
namespace {

std::vector<rules::San> random_game(std::mt19937_64& rng, int max_plies) {
  std::vector<rules::San> out;
  rules::Chess pos;
  for (int ply = 0; ply < max_plies; ++ply) {
    const rules::MoveList legal = pos.legal_moves();
    if (legal.empty()) break;
    const rules::Move m = legal[rng() % legal.size()];
    out.push_back(rules::San::from_move(pos, m));
    pos.play_unchecked(m);
  }
  return out;
}

TEST(ReplayFastPath, MatchesReferenceOverRandomGames) {
  std::mt19937_64 rng(2026);
  for (int game = 0; game < 400; ++game) {
    const std::vector<rules::San> sans = random_game(rng, 300);
    testing::expect_same_replay(sans);
    if (HasFatalFailure()) return;
  }
}

TEST(ReplayFastPath, MatchesReferenceWhenAMoveIsBad) {
  std::mt19937_64 rng(99);
  // Loose and wrong forms: missing disambiguation, a wrong capture mark,
  // an absent promotion, a king onto its castling square, plain nonsense.
  const char* const replacements[] = {"Nd2", "exd5", "e8", "Kg1", "Kc8", "O-O-O", "Qxh7", "Rd1", "zz", "a1=K"};
  for (int game = 0; game < 200; ++game) {
    std::vector<rules::San> sans = random_game(rng, 120);
    if (sans.empty()) continue;
    sans[rng() % sans.size()] = *rules::San::from_str(replacements[game % std::size(replacements)]);
    testing::expect_same_replay(sans);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace core
