#include "store/internal/game_summary.h"

#include <cstring>

#include "base/le.h"
#include "base/unicode.h"

namespace store {
namespace {

using core::EncodingError;

// The header's texts in stored order, and the ones a summary holds.
constexpr size_t kTexts = 9;
constexpr size_t kWhite = 0;
constexpr size_t kBlack = 1;
constexpr size_t kResult = 6;
constexpr size_t kEco = 7;
constexpr size_t kOpening = 8;

void take_texts(GameSummary& s, const std::string_view (&texts)[kTexts]) {
  s.white = texts[kWhite];
  s.black = texts[kBlack];
  s.result = texts[kResult];
  s.eco = texts[kEco];
  s.opening = texts[kOpening];
}

// Reads the record field by field in the full decoder's order, so the first
// fault met is the one the decoder reports.
class ExactReader {
 public:
  explicit ExactReader(std::span<const uint8_t> b) : b_(b) {}

  core::EncodingResult<GameSummary> read() {
    GameSummary s;
    std::string_view texts[kTexts];
    for (auto& t : texts) t = TRY(text());
    take_texts(s, texts);
    s.white_elo = TRY(u16());
    s.black_elo = TRY(u16());
    uint64_t n = TRY(u64());
    if (n > b_.size() - pos_) return base::fail(EncodingError::EndOfData);
    s.moves = b_.subspan(pos_, n);
    return s;
  }

 private:
  core::EncodingResult<uint64_t> u64() {
    if (b_.size() - pos_ < 8) return base::fail(EncodingError::EndOfData);
    uint64_t v = base::load_u64(b_.data() + pos_);
    pos_ += 8;
    return v;
  }
  core::EncodingResult<uint16_t> u16() {
    if (b_.size() - pos_ < 2) return base::fail(EncodingError::EndOfData);
    uint16_t v = base::load_u16(b_.data() + pos_);
    pos_ += 2;
    return v;
  }
  core::EncodingResult<std::string_view> text() {
    uint64_t n = TRY(u64());
    if (n > b_.size() - pos_) return base::fail(EncodingError::EndOfData);
    std::string_view s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    if (!base::is_valid_utf8(s)) return base::fail(EncodingError::InvalidUtf8);
    pos_ += n;
    return s;
  }

  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// True when no byte has its top bit set: 32 bytes a step in two 16-byte
// vectors (plain SSE2 or NEON), the rest eight bytes and then one at a time.
bool all_ascii(const uint8_t* p, size_t n) {
  using Lanes = uint64_t __attribute__((vector_size(16)));
  Lanes a{0, 0}, b{0, 0};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Lanes x, y;
    std::memcpy(&x, p + i, 16);
    std::memcpy(&y, p + i + 16, 16);
    a |= x;
    b |= y;
  }
  a |= b;
  uint64_t seen = a[0] | a[1];
  for (; i + 8 <= n; i += 8) seen |= base::load_u64(p + i);
  if (i < n && n >= 8) {
    seen |= base::load_u64(p + n - 8);  // the last bytes, overlapping ones already seen
  } else {
    for (; i < n; ++i) seen |= p[i];
  }
  return (seen & 0x8080808080808080ull) == 0;
}

}  // namespace

core::EncodingResult<GameSummary> read_game_summary(std::span<const uint8_t> record) {
  // The common record is all ASCII up to its ratings: its texts then need no
  // UTF-8 decoding, and short length fields are ASCII bytes too. The fast
  // path only ever accepts; anything it does not accept (a long text, a
  // non-ASCII name, a damaged record) is read again field by field, so
  // errors come out exactly as the full decoder gives them.
  const uint8_t* p = record.data();
  const size_t size = record.size();
  size_t pos = 0;
  // One test per text that its length field lies inside the record. The
  // lengths themselves are tested once, after the loop (the position moves
  // by their low 16 bits only, so it cannot wrap): any above 0xFFFF, or a
  // last text running past the end, sends the record to the exact reader.
  size_t starts[kTexts], lengths[kTexts];
  uint64_t lengths_seen = 0;
#pragma GCC unroll 9
  for (size_t k = 0; k < kTexts; ++k) {
    if (pos + 8 > size) return ExactReader(record).read();
    const uint64_t n = base::load_u64(p + pos);
    lengths_seen |= n;
    starts[k] = pos + 8;
    lengths[k] = n & 0xFFFF;
    pos += 8 + lengths[k];
  }
  if ((lengths_seen >> 16) != 0 || pos > size) return ExactReader(record).read();
  auto text = [&](size_t k) { return std::string_view(reinterpret_cast<const char*>(p + starts[k]), lengths[k]); };
  if (size - pos < 12 || !all_ascii(p, pos)) return ExactReader(record).read();
  GameSummary s;
  s.white = text(kWhite);
  s.black = text(kBlack);
  s.result = text(kResult);
  s.eco = text(kEco);
  s.opening = text(kOpening);
  s.white_elo = base::load_u16(p + pos);
  s.black_elo = base::load_u16(p + pos + 2);
  uint64_t n = base::load_u64(p + pos + 4);
  pos += 12;
  if (n > size - pos) return ExactReader(record).read();
  s.moves = record.subspan(pos, n);
  return s;
}

}  // namespace store
