/*
 * Turns game records and opening classes into bytes and back. The encoding has no field names, so
 * the reading functions take the fields in exactly the order in which the writing ones put them.
 */
#include "store/records.h"

#include "core/records.h"

namespace store {

// Must count the same parts as write_game_record() writes: encode_game_record() allocates exactly
// this size and the writer is given no end to check against.
size_t game_record_size(const core::GameMeta& meta, std::span<const uint8_t> moves) {
  core::SizeCounter counter;
  core::count_game_meta(counter, meta);
  counter.raw(moves);
  return counter.size();
}

void write_game_record(const core::GameMeta& meta, std::span<const uint8_t> moves, uint8_t* out) {
  core::Writer w(out);
  core::write_game_meta(w, meta);
  w.raw(moves);
}

std::vector<uint8_t> encode_game_record(const core::GameMeta& meta, std::span<const uint8_t> moves) {
  std::vector<uint8_t> out(game_record_size(meta, moves));
  write_game_record(meta, moves, out.data());
  return out;
}

core::EncodingResult<GameRecord> decode_game_record(std::span<const uint8_t> bytes) {
  core::Decoder d(bytes);
  GameRecord r;
  r.meta = TRY(core::read_game_meta(d));
  r.moves = TRY(d.raw());
  return r;
}

std::vector<uint8_t> encode_opening_class(const OpeningClass& c) {
  return core::encode_exact(c, [](auto& s, const OpeningClass& v) {
    s.str(v.eco);
    s.str(v.name);
  });
}

core::EncodingResult<OpeningClass> decode_opening_class(std::span<const uint8_t> bytes) {
  core::Decoder d(bytes);
  OpeningClass c;
  c.eco = TRY(d.str());
  c.name = TRY(d.str());
  return c;
}

}  // namespace store
