#include "store/sacrifice_records.h"

#include <array>

#include <fmt/format.h>

#include "base/unicode.h"

namespace store {
namespace {

constexpr std::array<std::string_view, 4> kVerdictWords = {"pending", "sacrifice", "blunder", "unclear"};

template <class Sink>
void put_eval(Sink& s, const std::optional<int32_t>& eval) {
  s.marker(eval.has_value());
  if (eval) s.u32(static_cast<uint32_t>(*eval));
}

core::EncodingResult<std::optional<int32_t>> read_eval(core::Decoder& d) {
  std::optional<int32_t> eval;
  if (TRY(d.marker())) eval = static_cast<int32_t>(TRY(d.u32()));
  return eval;
}

core::EncodingResult<SacVerdict> read_verdict(core::Decoder& d) {
  const uint32_t index = TRY(d.u32());
  if (index >= kVerdictWords.size()) return base::fail(core::EncodingError::InvalidVariant);
  return static_cast<SacVerdict>(index);
}

}  // namespace

std::string_view to_string(SacVerdict v) { return kVerdictWords[static_cast<uint32_t>(v)]; }

base::Result<SacVerdict, std::string> sac_verdict_from_str(std::string_view text) {
  const std::string lowered = base::to_lower(base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text));
  for (size_t i = 0; i < kVerdictWords.size(); ++i) {
    if (lowered == kVerdictWords[i]) return static_cast<SacVerdict>(i);
  }
  return base::fail(fmt::format("verdict `{}` must be one of pending/sacrifice/blunder/unclear", text));
}

std::vector<uint8_t> encode_sacrifice_hit(const SacrificeHit& hit) {
  return core::encode_exact(hit, [](auto& s, const SacrificeHit& h) {
    s.u32(h.game_id);
    s.u16(h.ply);
    s.str(h.san);
    s.u32(static_cast<uint32_t>(h.material_delta_cp));
    s.str(h.fen_before);
    s.str(h.fen_after);
    s.u16(h.fen_after_ply);
    put_eval(s, h.eval_before_cp);
    put_eval(s, h.eval_after_cp);
    s.u32(static_cast<uint32_t>(h.verdict));
  });
}

core::EncodingResult<SacrificeHit> decode_sacrifice_hit(std::span<const uint8_t> bytes) {
  core::Decoder d(bytes);
  SacrificeHit h;
  h.game_id = TRY(d.u32());
  h.ply = TRY(d.u16());
  h.san = TRY(d.str());
  h.material_delta_cp = static_cast<int32_t>(TRY(d.u32()));
  h.fen_before = TRY(d.str());
  h.fen_after = TRY(d.str());
  h.fen_after_ply = TRY(d.u16());
  h.eval_before_cp = TRY(read_eval(d));
  h.eval_after_cp = TRY(read_eval(d));
  h.verdict = TRY(read_verdict(d));
  return h;
}

std::vector<uint8_t> encode_sac_verdict(SacVerdict v) {
  return core::encode_exact(v, [](auto& s, SacVerdict x) { s.u32(static_cast<uint32_t>(x)); });
}

core::EncodingResult<SacVerdict> decode_sac_verdict(std::span<const uint8_t> bytes) {
  core::Decoder d(bytes);
  return read_verdict(d);
}

std::vector<uint8_t> encode_tag_list(std::span<const std::string> tags) {
  return core::encode_exact(tags, [](auto& s, std::span<const std::string> list) {
    s.count(list.size());
    for (const std::string& tag : list) s.str(tag);
  });
}

core::EncodingResult<std::vector<std::string>> decode_tag_list(std::span<const uint8_t> bytes) {
  core::Decoder d(bytes);
  const uint64_t count = TRY(d.count());
  std::vector<std::string> tags;
  tags.reserve(core::Decoder::reserve_for<std::string>(count));
  for (uint64_t i = 0; i < count; ++i) tags.push_back(TRY(d.str()));
  return tags;
}

}  // namespace store
