/*
 * Converts candidates, verdicts and tag lists to and from their stored bytes, and verdicts to and
 * from words. A candidate's layout is written by one template that runs once to count bytes and
 * once to fill a buffer, so size and content agree. Reading goes through a bounds-checked cursor
 * that yields views into the input; full decoding is that same read followed by a copy of the
 * texts.
 */
#include "store/sacrifice_records.h"

#include <array>

#include <fmt/format.h>

#include "base/le.h"
#include "base/unicode.h"

namespace store {
namespace {

// The position of a word is the verdict's stored number, so the order must match SacVerdict. The
// array's size is also the bound that readers check a stored index against.
constexpr std::array<std::string_view, 4> kVerdictWords = {"pending", "sacrifice", "blunder", "unclear"};

// The cast keeps the bit pattern, so −150 is stored as 4294967146 and the cast back on reading
// restores it.
template <class Sink>
void put_eval(Sink& s, const std::optional<int32_t>& eval) {
  s.marker(eval.has_value());
  if (eval) s.u32(static_cast<uint32_t>(*eval));
}

// A SacrificeHit or a SacrificeHitRef: the same fields, the same bytes.
template <class Sink, class Hit>
void put_hit(Sink& s, const Hit& h) {
  // This order is the file format: read_sacrifice_hit reads the fields in the same sequence, and a
  // change on one side alone makes stored candidates unreadable.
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
}

// For example, a 4-byte move, positions of 56 and 58 bytes and one evaluation give 42 + 4 + 56 +
// 58 + 4 = 164 bytes.
template <class Hit>
size_t hit_size(const Hit& hit) {
  core::SizeCounter counter;
  put_hit(counter, hit);
  return counter.size();
}

// `out` is not bounds-checked against the hit here; the caller must have sized it with hit_size
// for the same, unchanged hit.
template <class Hit>
void write_hit(const Hit& hit, uint8_t* out) {
  core::Writer w(out);
  put_hit(w, hit);
}

core::EncodingResult<SacVerdict> read_verdict(core::Decoder& d) {
  const uint32_t index = TRY(d.u32());
  if (index >= kVerdictWords.size()) return base::fail(core::EncodingError::InvalidVariant);
  return static_cast<SacVerdict>(index);
}

// Reads fields in place, failing as core::Decoder fails on the same bytes.
class InPlace {
 public:
  explicit InPlace(std::span<const uint8_t> b) : b_(b) {}

  core::EncodingResult<uint16_t> u16() {
    // `pos_` does not pass the end of the data, so this unsigned subtraction cannot wrap.
    if (b_.size() - pos_ < 2) return base::fail(core::EncodingError::EndOfData);
    const uint16_t v = base::load_u16(b_.data() + pos_);
    pos_ += 2;
    return v;
  }
  core::EncodingResult<uint32_t> u32() {
    if (b_.size() - pos_ < 4) return base::fail(core::EncodingError::EndOfData);
    const uint32_t v = base::load_u32(b_.data() + pos_);
    pos_ += 4;
    return v;
  }
  core::EncodingResult<std::string_view> text() {
    if (b_.size() - pos_ < 8) return base::fail(core::EncodingError::EndOfData);
    const uint64_t n = base::load_u64(b_.data() + pos_);
    pos_ += 8;
    // The stored length is compared with what is left, not added to `pos_`, since a huge length
    // could wrap the sum and pass the test.
    if (n > b_.size() - pos_) return base::fail(core::EncodingError::EndOfData);
    const std::string_view s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    if (!base::is_valid_utf8(s)) return base::fail(core::EncodingError::InvalidUtf8);
    pos_ += n;
    return s;
  }
  core::EncodingResult<std::optional<int32_t>> eval() {
    if (b_.size() - pos_ < 1) return base::fail(core::EncodingError::EndOfData);
    const uint8_t marker = b_[pos_++];
    // The marker is 0 for no evaluation and 1 for one that follows in four bytes; other values are
    // an error rather than being read as "present".
    if (marker > 1) return base::fail(core::EncodingError::InvalidMarker);
    std::optional<int32_t> v;
    if (marker == 1) v = static_cast<int32_t>(TRY(u32()));
    return v;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace

// Indexes without a check, so `v` must be one of the four enumerators; the readers here refuse
// larger stored numbers before casting.
std::string_view to_string(SacVerdict v) { return kVerdictWords[static_cast<uint32_t>(v)]; }

base::Result<SacVerdict, std::string> sac_verdict_from_str(std::string_view text) {
  // Bytes that are not UTF-8 are replaced before lower-casing, while the error below still quotes
  // the original text. "BLUNDER" becomes Blunder; " blunder" fails because nothing is trimmed.
  const std::string lowered = base::to_lower(base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text));
  for (size_t i = 0; i < kVerdictWords.size(); ++i) {
    if (lowered == kVerdictWords[i]) return static_cast<SacVerdict>(i);
  }
  return base::fail(fmt::format("verdict `{}` must be one of pending/sacrifice/blunder/unclear", text));
}

std::vector<uint8_t> encode_sacrifice_hit(const SacrificeHit& hit) {
  std::vector<uint8_t> out(sacrifice_hit_size(hit));
  write_sacrifice_hit(hit, out.data());
  return out;
}

size_t sacrifice_hit_size(const SacrificeHit& hit) { return hit_size(hit); }
size_t sacrifice_hit_size(const SacrificeHitRef& hit) { return hit_size(hit); }

void write_sacrifice_hit(const SacrificeHit& hit, uint8_t* out) { write_hit(hit, out); }
void write_sacrifice_hit(const SacrificeHitRef& hit, uint8_t* out) { write_hit(hit, out); }

// The result borrows its three texts from `bytes`, so use to_hit for a candidate that must outlive
// them. The first field that fails ends the read with its error.
core::EncodingResult<SacrificeHitRef> read_sacrifice_hit(std::span<const uint8_t> bytes) {
  InPlace d(bytes);
  SacrificeHitRef h;
  h.game_id = TRY(d.u32());
  h.ply = TRY(d.u16());
  h.san = TRY(d.text());
  h.material_delta_cp = static_cast<int32_t>(TRY(d.u32()));
  h.fen_before = TRY(d.text());
  h.fen_after = TRY(d.text());
  h.fen_after_ply = TRY(d.u16());
  h.eval_before_cp = TRY(d.eval());
  h.eval_after_cp = TRY(d.eval());
  const uint32_t verdict = TRY(d.u32());
  if (verdict >= kVerdictWords.size()) return base::fail(core::EncodingError::InvalidVariant);
  h.verdict = static_cast<SacVerdict>(verdict);
  return h;
}

// Copies the texts into strings of their own, which frees the result from the stored bytes.
SacrificeHit SacrificeHitRef::to_hit() const {
  return SacrificeHit{game_id,       ply,           std::string(san), material_delta_cp, std::string(fen_before),
                      std::string(fen_after), fen_after_ply, eval_before_cp, eval_after_cp, verdict};
}

core::EncodingResult<SacrificeHit> decode_sacrifice_hit(std::span<const uint8_t> bytes) {
  return TRY(read_sacrifice_hit(bytes)).to_hit();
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
  // A count larger than the texts actually present fails at the first missing one, so no shortened
  // list is returned.
  for (uint64_t i = 0; i < count; ++i) tags.push_back(TRY(d.str()));
  return tags;
}

}  // namespace store
