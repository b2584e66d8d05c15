#include "store/records.h"

#include "core/records.h"

namespace store {

std::vector<uint8_t> encode_game_record(const core::GameMeta& meta, std::span<const uint8_t> moves) {
  core::SizeCounter counter;
  core::count_game_meta(counter, meta);
  counter.raw(moves);
  std::vector<uint8_t> out(counter.size());
  core::Writer w(out.data());
  core::write_game_meta(w, meta);
  w.raw(moves);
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
