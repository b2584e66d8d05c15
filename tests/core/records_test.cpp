/*
 * Checks the stored byte forms of game headers, move trees and puzzles, by comparing them with
 * bytes built by hand and by decoding them again. Trees are read in two ways, decoded whole or
 * walked as a series of events, and both must give the same tree or the same error. The later
 * tests feed in cut, damaged and very deeply nested records, which must fail with a definite
 * error.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

using Bytes = std::vector<uint8_t>;

// String lengths and list counts are stored as eight bytes, lowest first, so 3 becomes 3 followed
// by seven zeros.
Bytes le64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Node leaf(std::string san) { return Node{std::move(san), {}, {}, {}}; }

GameTree sample_tree() {
  GameTree t;
  t.prelude = "Prelude é";
  // Each node is completed before it is placed in a line, because the braces copy it: a variation
  // added to nf3 afterwards would be missing from the tree. The result nests three levels below
  // the main line and includes a repeated NAG and the largest NAG value.
  Node e4 = leaf("e4");
  e4.comment = "best by test";
  e4.nags = {1, 1, 255};
  Node e5 = leaf("e5");
  Node c5 = leaf("c5");
  Node nf3 = leaf("Nf3");
  nf3.variations.push_back(Line{leaf("d4"), leaf("d6")});
  nf3.variations.push_back(Line{});  // an empty variation is kept
  c5.variations.push_back(Line{leaf("c6"), nf3});
  e5.variations.push_back(Line{c5});
  t.root = {e4, e5, leaf("Nf3")};
  return t;
}

TEST(GameMetaRecord, EmptyHeaderIs76ZeroBytes) {
  // Nine empty strings take eight length bytes each, and the two numbers take two bytes each: 9 *
  // 8 + 2 * 2 = 76.
  Bytes b = encode_game_meta(GameMeta{});
  EXPECT_EQ(b, Bytes(76, 0));
}

TEST(GameMetaRecord, FieldOrderAndWidths) {
  GameMeta m{"W", "B", "", "", "", "", "1-0", "", "", 2700, 0x1234};
  // The numbers come last, low byte first: 2700 is 0x0A8C and is stored as 8C 0A.
  Bytes expected = cat({le64(1), text("W"), le64(1), text("B"), le64(0), le64(0), le64(0), le64(0), le64(3),
                        text("1-0"), le64(0), le64(0), Bytes{0x8C, 0x0A, 0x34, 0x12}});
  EXPECT_EQ(encode_game_meta(m), expected);
  EXPECT_EQ(decode_game_meta(expected).value(), m);
}

TEST(GameMetaRecord, WrittenInPlaceBeforeTheCallersFields) {
  GameMeta m{"Carlsen", "Caruana", "Ev", "Site", "2024.01.01", "1", "1/2-1/2", "C65", "Ruy", 2830, 2805};
  // The size is counted before anything is written, so the buffer is exact. Each field written
  // must also have been counted; the check of the end position catches a mismatch in either
  // direction.
  SizeCounter size;
  count_game_meta(size, m);
  size.u32(7);  // a field of the caller's record
  Bytes buf(size.size());
  Writer w(buf.data());
  write_game_meta(w, m);
  w.u32(7);
  ASSERT_EQ(w.position(), buf.data() + buf.size());
  Decoder d(buf);
  // Reading the header must stop right behind it, so that the same decoder can go on with the
  // caller's field.
  EXPECT_EQ(read_game_meta(d).value(), m);
  EXPECT_EQ(d.u32().value(), 7u);
}

// The tree a walk over its stored bytes hands out, rebuilt from its events,
// or the walk's failure: what decode_game_tree answers for the same bytes.
EncodingResult<GameTree> walked(std::span<const uint8_t> bytes) {
  struct Rebuild final : TreeVisitor {
    GameTree tree;
    // A stack of the lines still open, with the innermost on top. Nodes are added only to the top
    // line, so no outer line grows, and moves its nodes, while a pointer into it is in use.
    std::vector<Line*> lines{&tree.root};
    void prelude(std::string_view text) override { tree.prelude = std::string(text); }
    void node(std::string_view san, std::span<const uint8_t> nags, std::optional<std::string_view> comment) override {
      lines.back()->push_back(Node{std::string(san), Bytes(nags.begin(), nags.end()),
                                   comment ? std::optional<std::string>(*comment) : std::nullopt, {}});
    }
    // A variation hangs on the last node of the current line, so that node must have been reported
    // first.
    void variation_start() override { lines.push_back(&lines.back()->back().variations.emplace_back()); }
    void variation_end() override { lines.pop_back(); }
  } rebuild;
  TRY_VOID(walk_encoded_game_tree(bytes, rebuild));
  // The explicit move is needed because a member of a local object is not moved from by itself on
  // return.
  return std::move(rebuild.tree);
}

TEST(GameTreeRecord, SmallTreesMatchTheirBytes) {
  // One zero byte says there is no prelude, and eight more hold a node count of 0.
  EXPECT_EQ(encode_game_tree(GameTree{}), Bytes(9, 0));
  EXPECT_EQ(encode_game_tree(GameTree{"x", {}}), cat({Bytes{1}, le64(1), text("x"), le64(0)}));
  GameTree one{std::nullopt, {leaf("e4")}};
  // In order: the SAN with its length (10 bytes), the NAG count (8), the comment marker (1) and
  // the variation count (8), which makes 27.
  Bytes node = cat({le64(2), text("e4"), le64(0), Bytes{0}, le64(0)});
  EXPECT_EQ(node.size(), 27u);
  EXPECT_EQ(encode_game_tree(one), cat({Bytes{0}, le64(1), node}));
}

TEST(GameTreeRecord, RoundTripsNestedVariations) {
  GameTree t = sample_tree();
  Bytes b = encode_game_tree(t);
  EXPECT_EQ(decode_game_tree(b).value(), t);
  EXPECT_EQ(walked(b).value(), t);
  // Trailing bytes are not looked at.
  b.insert(b.end(), {1, 2, 3, 0xFF});
  EXPECT_EQ(decode_game_tree(b).value(), t);
  EXPECT_EQ(walked(b).value(), t);
}

TEST(PuzzleRecord, RoundTripAndSize) {
  PuzzleMeta p{"00sHx", "q3k1nr/1pp1nQpp/3p4/1P2p3/4P3/B1PP1b2/B5PP/5K2 b k - 0 17",
               {"e8d7", "a2e6"}, 1760, 80, -1, 4321, {"mate", "mateIn2"}, "https://x/y", {}};
  Bytes b = encode_puzzle_meta(p);
  // The fixed 58 bytes are six counts or lengths of eight bytes, for three strings and three
  // lists, plus ten bytes of numbers. Each list entry adds its own length field and its text.
  std::size_t expected = 58 + p.source_id.size() + p.fen.size() + p.game_url.size();
  for (auto* list : {&p.moves, &p.themes, &p.opening_tags})
    for (const auto& s : *list) expected += 8 + s.size();
  EXPECT_EQ(b.size(), expected);
  EXPECT_EQ(decode_puzzle_meta(b).value(), p);
  // popularity -1 is stored as 255 255, after source_id, fen, moves and two u16.
  std::size_t at = 8 + p.source_id.size() + 8 + p.fen.size() + 8 + 8 + 4 + 8 + 4 + 4;
  EXPECT_EQ(b[at], 255);
  EXPECT_EQ(b[at + 1], 255);
}

// The themes-only read agrees with the full decode on every record: the
// same themes when it decodes, the same error when it does not, over every
// truncation and a bad UTF-8 byte planted in each text field.
TEST(PuzzleRecord, ThemesReadAgreesWithTheFullDecode) {
  const PuzzleMeta records[] = {
      {"00sHx", "q3k1nr/1pp1nQpp/3p4/1P2p3/4P3/B1PP1b2/B5PP/5K2 b k - 0 17", {"e8d7", "a2e6"}, 1760, 80, -1,
       4321, {"mate", "mateIn2", "mate"}, "https://x/y", {"Italian_Game"}},
      {"x", "f", {"a"}, 0, 0, 0, 0, {}, "", {}},
      {"é", "f", {"a", "b", "c"}, 1, 2, 3, 4, {"fork", "ü"}, "u", {"o", "p"}},
  };
  auto agree = [](std::span<const uint8_t> bytes, const std::string& what) {
    const auto full = decode_puzzle_meta(bytes);
    // The list starts with a stale entry, so a reader that appended without clearing it would be
    // caught.
    std::vector<std::string_view> themes{"left over"};
    const auto read = decode_puzzle_themes(bytes, themes);
    ASSERT_EQ(read.has_value(), full.has_value()) << what;
    if (!full) {
      EXPECT_EQ(read.error(), full.error()) << what;
      return;
    }
    // The themes are views, so they are copied into strings before being compared with the decoded
    // ones.
    EXPECT_EQ(std::vector<std::string>(themes.begin(), themes.end()), full->themes) << what;
  };
  for (const PuzzleMeta& p : records) {
    Bytes b = encode_puzzle_meta(p);
    agree(b, p.source_id + " whole");
    Bytes longer = cat({b, Bytes{1, 2, 3}});
    agree(longer, p.source_id + " with bytes after it");
    for (std::size_t n = 0; n < b.size(); ++n) agree(std::span(b.data(), n), p.source_id + " cut at " + std::to_string(n));
    // 0xFF is never valid UTF-8: planted in each string in turn.
    for (std::size_t at = 0; at < b.size(); ++at) {
      Bytes bad = b;
      bad[at] = 0xFF;
      agree(bad, p.source_id + " 0xFF at " + std::to_string(at));
    }
  }
}

TEST(RecordDecoding, EveryTruncationFails) {
  Bytes tree = encode_game_tree(sample_tree());
  for (std::size_t n = 0; n < tree.size(); ++n) {
    // The error is the same wherever the cut falls, even in the middle of the two-byte character
    // in the prelude, where a complaint about UTF-8 might be expected instead.
    EXPECT_EQ(decode_game_tree(std::span(tree.data(), n)).error(), EncodingError::EndOfData) << n;
    EXPECT_EQ(walked(std::span(tree.data(), n)).error(), EncodingError::EndOfData) << n;
  }
  Bytes meta = encode_game_meta(GameMeta{"a", "b", "c", "d", "e", "f", "g", "h", "i", 1, 2});
  for (std::size_t n = 0; n < meta.size(); ++n)
    EXPECT_FALSE(decode_game_meta(std::span(meta.data(), n)).has_value()) << n;
  Bytes puzzle = encode_puzzle_meta(PuzzleMeta{"id", "fen", {"e2e4"}, 1, 2, 3, 4, {"t"}, "u", {"o"}});
  for (std::size_t n = 0; n < puzzle.size(); ++n)
    EXPECT_FALSE(decode_puzzle_meta(std::span(puzzle.data(), n)).has_value()) << n;
}

TEST(RecordDecoding, DamagedBytesFailWithoutHugeAllocations) {
  struct Case {
    const char* what;
    Bytes bytes;
    EncodingError error;
  };
  // Markers may only be 0 or 1. The counts claim far more entries than the bytes could hold, up to
  // 2^64 - 1, so memory must not be reserved on the strength of a count alone.
  const Case cases[] = {
      {"prelude marker 2", cat({Bytes{2}, le64(0)}), EncodingError::InvalidMarker},
      {"comment marker 2", cat({Bytes{0}, le64(1), le64(2), text("e4"), le64(0), Bytes{2}, le64(0)}),
       EncodingError::InvalidMarker},
      {"invalid UTF-8 SAN", cat({Bytes{0}, le64(1), le64(2), Bytes{0xC3, 0x28}, le64(0), Bytes{0}, le64(0)}),
       EncodingError::InvalidUtf8},
      {"string longer than the data", cat({Bytes{1}, le64(~0ull), text("abc")}), EncodingError::EndOfData},
      {"node count beyond the data", cat({Bytes{0}, le64(1ull << 62)}), EncodingError::EndOfData},
      {"NAG count beyond the data", cat({Bytes{0}, le64(1), le64(0), le64(1ull << 40), Bytes{1, 2}}),
       EncodingError::EndOfData},
      {"variation count beyond the data", cat({Bytes{0}, le64(1), le64(0), le64(0), Bytes{0}, le64(~0ull)}),
       EncodingError::EndOfData},
  };
  for (const Case& c : cases) {
    auto r = decode_game_tree(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    auto w = walked(c.bytes);
    ASSERT_FALSE(w.has_value()) << c.what;
    EXPECT_EQ(w.error(), c.error) << c.what;
  }
  // Two empty strings come first, so the huge number is read as the count of moves.
  Bytes puzzle = cat({le64(0), le64(0), le64(~0ull >> 1)});
  EXPECT_EQ(decode_puzzle_meta(puzzle).error(), EncodingError::EndOfData);
}

// A line of `depth` nested variations, each node holding the next level.
GameTree nested(int depth) {
  GameTree t;
  t.root = {leaf("e4")};
  // Follows the innermost line down without recursion. Each list of variations gets a single
  // entry, so the pointer stays valid.
  Line* line = &t.root;
  for (int i = 0; i < depth; ++i) {
    (*line)[0].variations.push_back(Line{leaf("d4")});
    line = &(*line)[0].variations[0];
  }
  return t;
}

TEST(RecordDecoding, NestingBoundIsEnforced) {
  // The main line does not count as a level, so a tree with exactly this many nested variations is
  // still read.
  GameTree deepest = nested(kMaxVariationDepth);
  EXPECT_EQ(decode_game_tree(encode_game_tree(deepest)).value(), deepest);

  // Hand-built bytes one level deeper than we ever write, and a hostile
  // record nested a hundred thousand levels: both fail, neither recurses
  // without bound.
  auto hostile = [](int depth) {
    // Each head ends by announcing one variation with one node, and the next copy is that node.
    // The tail announces no variations and so ends the chain, which makes depth the number of
    // levels below the main line.
    Bytes node_head = cat({le64(2), text("d4"), le64(0), Bytes{0}, le64(1), le64(1)});
    Bytes out = cat({Bytes{0}, le64(1)});
    for (int i = 0; i < depth; ++i) out.insert(out.end(), node_head.begin(), node_head.end());
    Bytes tail = cat({le64(2), text("d4"), le64(0), Bytes{0}, le64(0)});
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  EXPECT_TRUE(decode_game_tree(hostile(kMaxVariationDepth)).has_value());
  EXPECT_EQ(decode_game_tree(hostile(kMaxVariationDepth + 1)).error(), EncodingError::TooDeep);
  EXPECT_EQ(decode_game_tree(hostile(100'000)).error(), EncodingError::TooDeep);
  // Compares the complete results at the deepest level allowed, so the walk must accept that depth
  // as the decoder does.
  EXPECT_EQ(walked(hostile(kMaxVariationDepth)), decode_game_tree(hostile(kMaxVariationDepth)));
  EXPECT_EQ(walked(hostile(kMaxVariationDepth + 1)).error(), EncodingError::TooDeep);
  EXPECT_EQ(walked(hostile(100'000)).error(), EncodingError::TooDeep);
}

}  // namespace
}  // namespace core
