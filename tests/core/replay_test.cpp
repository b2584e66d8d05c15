/*
 * Checks replaying SAN into move bytes and position identities, and the way back from bytes to SAN
 * or positions. Each byte is a move's place in the ordered legal list of the position before it,
 * so bytes mean something only when read in order from the start position. Both directions keep
 * what came before the first move that can't be played.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/replay.h"
#include "rules/fen.h"

namespace core {
namespace {

std::vector<rules::San> sans(std::initializer_list<const char*> texts) {
  std::vector<rules::San> out;
  // Even "zz!" must parse here, since the result is dereferenced unchecked; whether a move can be
  // played is left to the replay.
  for (const char* t : texts) out.push_back(*rules::San::from_str(t));
  return out;
}

std::vector<std::string> texts(const std::vector<rules::San>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.text());
  return out;
}

TEST(Replay, MainLineToBytesAndIdentities) {
  const Replayed r = replay_mainline(sans({"e4", "e5", "Nf3"}));
  EXPECT_EQ(r.move_bytes, (std::vector<uint8_t>{9, 9, 17}));
  ASSERT_EQ(r.position_infos.size(), 3u);
  EXPECT_EQ(r.position_infos[0].zobrist, 0x3471C33B09FB9B31ULL);
  const rules::Chess after_e4 = *rules::parse_fen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1");
  EXPECT_EQ(r.position_infos[0], PositionInfo::from_position(after_e4));
  EXPECT_FALSE(r.error.has_value());
}

TEST(Replay, StopsAtTheFirstBadMove) {
  // The second e4 is Black's to play and no black pawn can reach it, so one byte stays and the
  // error carries ply 1, counted from 0.
  const Replayed r = replay_mainline(sans({"e4", "e4", "e5"}));
  EXPECT_EQ(r.move_bytes, (std::vector<uint8_t>{9}));
  EXPECT_EQ(r.position_infos.size(), 1u);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(*r.error, (ReplayError{"e4", 1}));
  EXPECT_EQ(r.error->text(), "illegal or ambiguous SAN at ply 1: e4");

  // Ambiguity and unreadable text fail the same way, keeping the text as given.
  const Replayed amb = replay_mainline(sans({"Nf3", "Nf6", "d3", "d6", "Nd2"}));
  // After d3 both the b1 and f3 knights reach d2, so the fifth move fails at index 4.
  EXPECT_EQ(*amb.error, (ReplayError{"Nd2", 4}));
  const Replayed junk = replay_mainline(sans({"d4", "zz!"}));
  EXPECT_EQ(*junk.error, (ReplayError{"zz!", 1}));

  const Replayed empty = replay_mainline({});
  EXPECT_TRUE(empty.move_bytes.empty());
  EXPECT_TRUE(empty.position_infos.empty());
  EXPECT_FALSE(empty.error.has_value());
}

TEST(Replay, DecodeMovesRoundTrip) {
  EXPECT_EQ(texts(decode_moves(std::vector<uint8_t>{9, 9, 17})), (std::vector<std::string>{"e4", "e5", "Nf3"}));
  EXPECT_EQ(texts(decode_moves(std::vector<uint8_t>{9, 9, 18})), (std::vector<std::string>{"e4", "e5", "Nh3"}));
  // Black has 20 replies to e4, so 200 names none of them and the 18 after it is not decoded.
  EXPECT_EQ(texts(decode_moves(std::vector<uint8_t>{9, 200, 18})), (std::vector<std::string>{"e4"}));
  EXPECT_TRUE(decode_moves({}).empty());

  // Castling, checks and disambiguated moves such as Nbd7 and Rfc8 must come back spelled as
  // given.
  const auto game = sans({"d4", "Nf6", "c4", "e6", "Nc3", "Bb4", "Qc2", "O-O", "a3", "Bxc3+", "Qxc3", "b6", "Bg5",
                          "Bb7", "f3", "h6", "Bh4", "d5", "e3", "Nbd7", "cxd5", "Nxd5", "Bxd8", "Nxc3", "Bxc7",
                          "Nd5", "Bd6", "Rfc8", "Kf2", "Rc2+", "Ne2", "Nxe3", "Kxe3", "Rxb2", "g4", "e5",
                          "dxe5", "Nxe5", "Bxe5", "Bxf3", "Kxf3", "Rxe2", "Kxe2"});
  const Replayed r = replay_mainline(game);
  ASSERT_FALSE(r.error.has_value()) << r.error->text();
  EXPECT_EQ(texts(decode_moves(r.move_bytes)), texts(game));
}

TEST(Replay, WalkPositionsStopsWhenAsked) {
  std::vector<uint32_t> seen;
  walk_positions(std::vector<uint8_t>{9, 9, 18}, [&](uint32_t ply, const rules::Chess&) {
    seen.push_back(ply);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));

  seen.clear();
  std::string fen_at_2;
  // Here plies count from 1, and returning false at ply 2 ends the walk after that position was
  // handed over.
  walk_positions(std::vector<uint8_t>{9, 9, 18}, [&](uint32_t ply, const rules::Chess& pos) {
    seen.push_back(ply);
    fen_at_2 = rules::write_fen(pos);
    return ply < 2;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(fen_at_2, "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2");

  seen.clear();
  // 250 is past the end of the legal list, so the walk ends although the callback asks for more.
  walk_positions(std::vector<uint8_t>{9, 250, 1}, [&](uint32_t ply, const rules::Chess&) {
    seen.push_back(ply);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{1}));
}

}  // namespace
}  // namespace core
