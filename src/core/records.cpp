/*
 * Converts game metadata, annotated move trees and puzzle records to bytes and back. Each put_
 * template states a record's field order once and runs over a sink, so counting the size and
 * writing the bytes follow the same path. The readers repeat that order by hand, since the bytes
 * carry no field names; a change on one side needs the same change on the other. Trees recurse
 * from line to node to variation, with a depth limit on both sides. Two further readers pass views
 * to a visitor or a list instead of building records.
 */
#include "core/records.h"

#include "base/panic.h"

namespace core {
namespace {

template <class Sink>
void put_game_meta(Sink& s, const GameMeta& m) {
  s.str(m.white);
  s.str(m.black);
  s.str(m.event);
  s.str(m.site);
  s.str(m.date);
  s.str(m.round);
  s.str(m.result);
  s.str(m.eco);
  s.str(m.opening);
  s.u16(m.white_elo);
  s.u16(m.black_elo);
}

template <class Sink>
void put_optional(Sink& s, const std::optional<std::string>& v) {
  // The marker keeps an absent string distinct from an empty one.
  s.marker(v.has_value());
  if (v) s.str(*v);
}

template <class Sink>
void put_line(Sink& s, const Line& line, int depth);

template <class Sink>
void put_node(Sink& s, const Node& n, int depth) {
  s.str(n.san);
  s.raw(n.nags);
  put_optional(s, n.comment);
  s.count(n.variations.size());
  for (const Line& v : n.variations) put_line(s, v, depth + 1);
}

template <class Sink>
void put_line(Sink& s, const Line& line, int depth) {
  // The root line has depth 0 and a variation one more than its parent. A line at
  // kMaxVariationDepth is allowed, which matches what read_node accepts.
  MAROLIN_ASSERT(depth <= kMaxVariationDepth);
  s.count(line.size());
  for (const Node& n : line) put_node(s, n, depth);
}

template <class Sink>
void put_game_tree(Sink& s, const GameTree& t) {
  put_optional(s, t.prelude);
  put_line(s, t.root, 0);
}

template <class Sink>
void put_strings(Sink& s, const std::vector<std::string>& list) {
  s.count(list.size());
  for (const std::string& e : list) s.str(e);
}

template <class Sink>
void put_puzzle_meta(Sink& s, const PuzzleMeta& p) {
  s.str(p.source_id);
  s.str(p.fen);
  put_strings(s, p.moves);
  s.u16(p.rating);
  s.u16(p.rating_deviation);
  s.i16(p.popularity);
  s.u32(p.nb_plays);
  put_strings(s, p.themes);
  s.str(p.game_url);
  put_strings(s, p.opening_tags);
}

EncodingResult<std::optional<std::string>> read_optional(Decoder& d) {
  bool present = TRY(d.marker());
  if (!present) return std::optional<std::string>();
  return std::optional<std::string>(TRY(d.str()));
}

EncodingResult<std::vector<std::string>> read_strings(Decoder& d) {
  uint64_t n = TRY(d.count());
  std::vector<std::string> out;
  // The count comes from the encoded bytes, so the reservation goes through reserve_for rather
  // than using n directly; the loop still asks for all n strings.
  out.reserve(Decoder::reserve_for<std::string>(n));
  for (uint64_t i = 0; i < n; ++i) out.push_back(TRY(d.str()));
  return out;
}

EncodingResult<Line> read_line(Decoder& d, int depth);

EncodingResult<Node> read_node(Decoder& d, int depth) {
  Node n;
  n.san = TRY(d.str());
  n.nags = TRY(d.raw());
  n.comment = TRY(read_optional(d));
  uint64_t count = TRY(d.count());
  // A node on the deepest permitted line may only have a variation count of 0. Testing here stops
  // the descent before read_line is called at depth + 1.
  if (count > 0 && depth >= kMaxVariationDepth) return base::fail(EncodingError::TooDeep);
  n.variations.reserve(Decoder::reserve_for<Line>(count));
  for (uint64_t i = 0; i < count; ++i) n.variations.push_back(TRY(read_line(d, depth + 1)));
  return n;
}

EncodingResult<Line> read_line(Decoder& d, int depth) {
  uint64_t count = TRY(d.count());
  Line line;
  line.reserve(Decoder::reserve_for<Node>(count));
  for (uint64_t i = 0; i < count; ++i) line.push_back(TRY(read_node(d, depth)));
  return line;
}

// A line of an encoded tree, node by node into `visitor`, in the order and
// with the checks of read_line.
EncodingResult<void> walk_line(Decoder& d, int depth, TreeVisitor& visitor) {
  const uint64_t count = TRY(d.count());
  for (uint64_t i = 0; i < count; ++i) {
    const std::string_view san = TRY(d.str_view());
    const std::span<const uint8_t> nags = TRY(d.raw_view());
    std::optional<std::string_view> comment;
    if (TRY(d.marker())) comment = TRY(d.str_view());
    const uint64_t variations = TRY(d.count());
    if (variations > 0 && depth >= kMaxVariationDepth) return base::fail(EncodingError::TooDeep);
    // The visitor gets the node only after its variation count has passed the depth check, so a
    // node that is too deep is not delivered. Nodes before it already were: a visitor must expect
    // an error after partial output.
    visitor.node(san, nags, comment);
    for (uint64_t v = 0; v < variations; ++v) {
      visitor.variation_start();
      // An error inside the variation returns at once, leaving this variation_start without its
      // variation_end.
      TRY_VOID(walk_line(d, depth + 1, visitor));
      visitor.variation_end();
    }
  }
  return {};
}

}  // namespace

// Shares put_game_meta with write_game_meta, so the counted size covers exactly the fields
// written.
void count_game_meta(SizeCounter& s, const GameMeta& m) { put_game_meta(s, m); }
void write_game_meta(Writer& w, const GameMeta& m) { put_game_meta(w, m); }

EncodingResult<GameMeta> read_game_meta(Decoder& d) {
  GameMeta m;
  m.white = TRY(d.str());
  m.black = TRY(d.str());
  m.event = TRY(d.str());
  m.site = TRY(d.str());
  m.date = TRY(d.str());
  m.round = TRY(d.str());
  m.result = TRY(d.str());
  m.eco = TRY(d.str());
  m.opening = TRY(d.str());
  m.white_elo = TRY(d.u16());
  m.black_elo = TRY(d.u16());
  return m;
}

std::vector<uint8_t> encode_game_meta(const GameMeta& m) {
  return encode_exact(m, [](auto& s, const GameMeta& v) { put_game_meta(s, v); });
}

EncodingResult<GameMeta> decode_game_meta(std::span<const uint8_t> bytes) {
  Decoder d(bytes);
  return read_game_meta(d);
}

std::vector<uint8_t> encode_game_tree(const GameTree& t) {
  return encode_exact(t, [](auto& s, const GameTree& v) { put_game_tree(s, v); });
}

EncodingResult<GameTree> decode_game_tree(std::span<const uint8_t> bytes) {
  Decoder d(bytes);
  GameTree t;
  // The prelude precedes the root line, as put_game_tree writes them.
  t.prelude = TRY(read_optional(d));
  t.root = TRY(read_line(d, 0));
  return t;
}

EncodingResult<void> walk_encoded_game_tree(std::span<const uint8_t> bytes, TreeVisitor& visitor) {
  Decoder d(bytes);
  // An absent prelude gives no call at all, while an empty one gives a call with an empty view.
  if (TRY(d.marker())) visitor.prelude(TRY(d.str_view()));
  return walk_line(d, 0, visitor);
}

std::vector<uint8_t> encode_puzzle_meta(const PuzzleMeta& p) {
  return encode_exact(p, [](auto& s, const PuzzleMeta& v) { put_puzzle_meta(s, v); });
}

EncodingResult<PuzzleMeta> decode_puzzle_meta(std::span<const uint8_t> bytes) {
  Decoder d(bytes);
  PuzzleMeta p;
  p.source_id = TRY(d.str());
  p.fen = TRY(d.str());
  p.moves = TRY(read_strings(d));
  p.rating = TRY(d.u16());
  p.rating_deviation = TRY(d.u16());
  p.popularity = TRY(d.i16());
  p.nb_plays = TRY(d.u32());
  p.themes = TRY(read_strings(d));
  p.game_url = TRY(d.str());
  p.opening_tags = TRY(read_strings(d));
  return p;
}

EncodingResult<void> decode_puzzle_themes(std::span<const uint8_t> bytes, std::vector<std::string_view>& themes) {
  // Clearing lets a caller reuse one vector across records. On failure it may hold the themes read
  // up to that point.
  themes.clear();
  Decoder d(bytes);
  auto skip_strings = [&d]() -> EncodingResult<void> {
    const uint64_t n = TRY(d.count());
    // Strings have no fixed width, so they must be read to find where the next field starts.
    for (uint64_t i = 0; i < n; ++i) TRY(d.str_view());
    return {};
  };
  TRY(d.str_view());  // source_id
  TRY(d.str_view());  // fen
  TRY_VOID(skip_strings());  // moves
  // The four numbers between moves and themes are read with the widths put_puzzle_meta wrote;
  // another width would misplace the themes.
  TRY(d.u16());
  TRY(d.u16());
  TRY(d.i16());
  TRY(d.u32());
  const uint64_t n = TRY(d.count());
  // The views outlive the local Decoder, so the caller must keep the encoded bytes alive while
  // using them.
  for (uint64_t i = 0; i < n; ++i) themes.push_back(TRY(d.str_view()));
  // The themes are complete here, but the tail is still read so that a bad one fails as it does in
  // decode_puzzle_meta.
  TRY(d.str_view());  // game_url
  TRY_VOID(skip_strings());  // opening_tags
  return {};
}

}  // namespace core
