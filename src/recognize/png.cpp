// PNG encoding of grey images. A re-read sends the PNG of one cell, so this
// runs once per request while the user waits; stb's writer spent most of
// a re-read's time here (a cell of a 12-megapixel photograph took some
// 6 ms). The bytes are exactly stb's at its default settings, so a cell
// goes out as it always did:
//  - each row takes the filter (none, sub, up, average, Paeth) whose
//    filtered bytes, read as signed, have the smallest sum of absolute
//    values, the first of equal sums; the first row is filtered against a
//    row of zeros;
//  - the filtered rows go into one deflate block with the fixed Huffman
//    codes. Every position is hashed on its next three bytes; a hash keeps
//    up to 16 earlier positions and, when full, drops its oldest 8; the
//    longest match of 3 to 258 bytes within 32 KiB wins, the latest of
//    equal length; a match is given up for a literal when the next
//    position has a strictly longer one; the positions a match covers are
//    not hashed. When that comes out longer than stored blocks would, the
//    data goes as stored blocks instead.
// Faster than stb's code by flat buckets, word-wise match lengths and
// table-driven bit output; the choices are the same.
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "recognize/image.h"

namespace recognize::preprocess {
namespace {

constexpr uint32_t kKeep = 8;                 // positions a full hash keeps
constexpr uint32_t kBucket = 2 * kKeep;       // positions a hash holds at most
constexpr uint32_t kHashes = 16384;
constexpr uint32_t kMaxMatch = 258;
constexpr int64_t kWindow = 32768;

[[gnu::always_inline]] inline uint32_t hash3(const uint8_t* p) {
  uint32_t h = p[0] + (p[1] << 8) + (p[2] << 16);
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return h & (kHashes - 1);
}

// The number of equal bytes at a and b, at most `limit` and kMaxMatch; a
// lies before b and both may be read that far.
[[gnu::always_inline]] inline uint32_t match_length(const uint8_t* a, const uint8_t* b, int64_t limit) {
  const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(limit, kMaxMatch));
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<uint32_t>(std::countr_zero(x ^ y)) / 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

uint32_t reversed(uint32_t code, int bits) {
  uint32_t out = 0;
  for (int i = 0; i < bits; ++i, code >>= 1) out = (out << 1) | (code & 1);
  return out;
}

// A Huffman code (bits reversed for the least-significant-first stream)
// with any extra bits already placed above it.
struct Code {
  uint32_t bits = 0;
  uint32_t length = 0;
};

constexpr std::array<uint16_t, 30> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,  27,
                                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 259};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 31> kDistanceBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32768};
constexpr std::array<uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The fixed code of a literal/length symbol 0..285.
Code fixed_code(uint32_t symbol) {
  if (symbol <= 143) return {reversed(0x30 + symbol, 8), 8};
  if (symbol <= 255) return {reversed(0x190 + symbol - 144, 9), 9};
  if (symbol <= 279) return {reversed(symbol - 256, 7), 7};
  return {reversed(0xc0 + symbol - 280, 8), 8};
}

struct Tables {
  std::array<Code, 256> literal;
  std::array<Code, kMaxMatch + 1> length;  // symbol and extra bits of lengths 3..258
  std::array<uint8_t, kWindow> distance_symbol;  // of distances 1..32767
  std::array<uint32_t, 30> distance_code;        // 5 bits, reversed

  Tables() {
    for (uint32_t b = 0; b < 256; ++b) literal[b] = fixed_code(b);
    uint32_t j = 0;
    for (uint32_t len = 3; len <= kMaxMatch; ++len) {
      while (len > kLengthBase[j + 1] - 1u) ++j;
      const Code c = fixed_code(257 + j);
      length[len] = {c.bits | ((len - kLengthBase[j]) << c.length), c.length + kLengthExtra[j]};
    }
    j = 0;
    for (uint32_t d = 1; d < kWindow; ++d) {
      while (d > kDistanceBase[j + 1] - 1u) ++j;
      distance_symbol[d] = static_cast<uint8_t>(j);
    }
    for (uint32_t s = 0; s < 30; ++s) distance_code[s] = reversed(s, 5);
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// Least-significant-bit-first output into a buffer sized beforehand.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  void put(uint32_t bits, uint32_t length) {
    buffer_ |= static_cast<uint64_t>(bits) << count_;
    count_ += length;
    if (count_ >= 32) {
      const uint32_t low = static_cast<uint32_t>(buffer_);
      for (int k = 0; k < 4; ++k) *out_++ = static_cast<uint8_t>(low >> (8 * k));
      buffer_ >>= 32;
      count_ -= 32;
    }
  }
  // Writes what is left, the last byte padded with zero bits; returns the end.
  uint8_t* finish() {
    while (count_ > 0) {
      *out_++ = static_cast<uint8_t>(buffer_);
      buffer_ >>= 8;
      count_ = count_ >= 8 ? count_ - 8 : 0;
    }
    return out_;
  }

 private:
  uint8_t* out_;
  uint64_t buffer_ = 0;
  uint32_t count_ = 0;
};

uint32_t adler32(const uint8_t* data, std::size_t n) {
  uint32_t s1 = 1, s2 = 0;
  while (n > 0) {
    const std::size_t block = std::min<std::size_t>(n, 5552);
    for (std::size_t i = 0; i < block; ++i) {
      s1 += data[i];
      s2 += s1;
    }
    s1 %= 65521;
    s2 %= 65521;
    data += block;
    n -= block;
  }
  return (s2 << 16) | s1;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

}  // namespace

std::vector<uint8_t> zlib_stream(std::span<const uint8_t> bytes) {
  const uint8_t* data = bytes.data();
  const int64_t n = static_cast<int64_t>(bytes.size());
  const Tables& t = tables();
  // A literal costs at most 9 bits and a match fewer bits than the bytes it
  // covers, so this bounds the compressed block.
  const std::unique_ptr<uint8_t[]> compressed = std::make_unique_for_overwrite<uint8_t[]>(2 + n * 9 / 8 + 16);
  compressed[0] = 0x78;  // deflate, 32 KiB window
  compressed[1] = 0x5e;
  BitWriter bits(compressed.get() + 2);
  bits.put(1, 1);  // the last block
  bits.put(1, 2);  // fixed Huffman codes

  // A hash's positions are a chain from its latest one back through `prev`,
  // of which only the latest `fill` count: that is the bucket of up to 16
  // positions that drops its oldest 8 when full. The latest of equal
  // matches wins, so the chain is walked from the latest with a strictly
  // longer match needed to replace one found; positions further back than
  // the window end the walk, as all before them are further still.
  std::vector<uint32_t> head(kHashes, 0);
  std::vector<uint8_t> fill(kHashes, 0);
  const std::unique_ptr<uint32_t[]> prev = std::make_unique_for_overwrite<uint32_t[]>(std::max<int64_t>(n, 1));

  int64_t i = 0;
  while (i < n - 3) {
    const uint32_t h = hash3(data + i);
    const uint32_t count = fill[h];
    uint32_t best = 2;
    int64_t from = -1;
    int64_t p = head[h];
    // No match can be longer than what is left (or kMaxMatch); one that is
    // longer than `best` agrees at byte `best` first.
    const uint32_t most = static_cast<uint32_t>(std::min<int64_t>(n - i, kMaxMatch));
    for (uint32_t j = 0; j < count && p > i - kWindow && best < most; ++j, p = prev[p]) {
      if (data[p + best] != data[i + best]) continue;
      const uint32_t d = match_length(data + p, data + i, n - i);
      if (d > best) {
        best = d;
        from = p;
      }
    }
    fill[h] = static_cast<uint8_t>((count == kBucket ? kKeep : count) + 1);
    prev[i] = head[h];
    head[h] = static_cast<uint32_t>(i);

    if (from >= 0) {
      // A strictly longer match one byte on makes this byte a literal.
      const uint32_t h2 = hash3(data + i + 1);
      const uint32_t most2 = static_cast<uint32_t>(std::min<int64_t>(n - i - 1, kMaxMatch));
      int64_t q = head[h2];
      for (uint32_t j = 0; j < fill[h2] && q > i - (kWindow - 1) && best < most2; ++j, q = prev[q]) {
        if (data[q + best] != data[i + 1 + best]) continue;
        if (match_length(data + q, data + i + 1, n - i - 1) > best) {
          from = -1;
          break;
        }
      }
    }

    if (from >= 0) {
      const uint32_t distance = static_cast<uint32_t>(i - from);
      const Code& length = t.length[best];
      bits.put(length.bits, length.length);
      const uint32_t symbol = t.distance_symbol[distance];
      bits.put(t.distance_code[symbol], 5);
      if (kDistanceExtra[symbol] != 0) bits.put(distance - kDistanceBase[symbol], kDistanceExtra[symbol]);
      i += best;
    } else {
      const Code& literal = t.literal[data[i]];
      bits.put(literal.bits, literal.length);
      ++i;
    }
  }
  for (; i < n; ++i) bits.put(t.literal[data[i]].bits, t.literal[data[i]].length);
  const Code end = fixed_code(256);
  bits.put(end.bits, end.length);
  const int64_t size = bits.finish() - compressed.get();
  const int64_t stored_size = n + 2 + ((n + 32766) / 32767) * 5;

  std::vector<uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min(size, stored_size)) + 4);
  if (size <= stored_size) {
    out.assign(compressed.get(), compressed.get() + size);
  } else {
    // Stored blocks of at most 32767 bytes, as they are shorter.
    out.assign(compressed.get(), compressed.get() + 2);
    for (int64_t j = 0; j < n;) {
      const int64_t block = std::min<int64_t>(n - j, 32767);
      out.push_back(n - j == block ? 1 : 0);
      out.push_back(static_cast<uint8_t>(block));
      out.push_back(static_cast<uint8_t>(block >> 8));
      out.push_back(static_cast<uint8_t>(~block));
      out.push_back(static_cast<uint8_t>(~block >> 8));
      out.insert(out.end(), data + j, data + j + block);
      j += block;
    }
  }
  put_be32(out, adler32(data, static_cast<std::size_t>(n)));
  return out;
}

namespace {

uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Eight pixels at a time in 16-bit lanes.
using Lanes = int16_t __attribute__((vector_size(16)));
using Bytes8 = uint8_t __attribute__((vector_size(8)));

Lanes load8(const uint8_t* p) {
  Bytes8 b;
  std::memcpy(&b, p, 8);
  return __builtin_convertvector(b, Lanes);
}

Lanes absolute(Lanes v) {
  const Lanes sign = v >> 15;
  return (v ^ sign) - sign;
}

// |filtered byte read as signed|, the filter's cost.
Lanes magnitude(Lanes filtered) { return absolute(((filtered + 128) & 255) - 128); }
int magnitude(int filtered) { return std::abs(static_cast<int>(static_cast<int8_t>(static_cast<uint8_t>(filtered)))); }

Lanes paeth(Lanes a, Lanes b, Lanes c) {
  const Lanes pa = absolute(b - c), pb = absolute(a - c), pc = absolute(a + b - 2 * c);
  const Lanes take_a = (pa <= pb) & (pa <= pc), take_b = pb <= pc;
  return (a & take_a) | (~take_a & ((b & take_b) | (c & ~take_b)));
}

// Each row with its filter byte in front, the filter chosen as described
// at the top of this file. The row and the one above are read with a zero
// in front of each, so that a pixel's left and upper-left neighbours are
// plain loads, the first pixel's being zero.
std::unique_ptr<uint8_t[]> filtered_rows(const GrayImage& image) {
  const uint32_t w = image.width;
  std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>(static_cast<std::size_t>(w + 1) * image.height);
  std::vector<uint8_t> above(w + 1, 0), here(w + 1, 0);
  for (uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(here.data() + 1, image.pixels.data() + static_cast<std::size_t>(y) * w, w);
    const uint8_t* cur = here.data() + 1;
    const uint8_t* left = here.data();
    const uint8_t* up = above.data() + 1;
    const uint8_t* corner = above.data();

    int sum[5] = {};
    uint32_t x = 0;
    while (x + 8 <= w) {
      // A lane adds at most 128 a step: 255 steps stay within 16 bits.
      Lanes sums[5] = {};
      for (uint32_t steps = 0; steps < 255 && x + 8 <= w; ++steps, x += 8) {
        const Lanes c = load8(cur + x), a = load8(left + x), b = load8(up + x), d = load8(corner + x);
        sums[0] += magnitude(c);
        sums[1] += magnitude(c - a);
        sums[2] += magnitude(c - b);
        sums[3] += magnitude(c - ((a + b) >> 1));
        sums[4] += magnitude(c - paeth(a, b, d));
      }
      for (int f = 0; f < 5; ++f)
        for (int k = 0; k < 8; ++k) sum[f] += sums[f][k];
    }
    for (; x < w; ++x) {
      const int c = cur[x], a = left[x], b = up[x], d = corner[x];
      sum[0] += magnitude(c);
      sum[1] += magnitude(c - a);
      sum[2] += magnitude(c - b);
      sum[3] += magnitude(c - ((a + b) >> 1));
      sum[4] += magnitude(c - paeth(a, b, d));
    }
    const int filter = static_cast<int>(std::min_element(sum, sum + 5) - sum);

    uint8_t* o = out.get() + static_cast<std::size_t>(y) * (w + 1);
    *o++ = static_cast<uint8_t>(filter);
    switch (filter) {
      case 0: std::memcpy(o, cur, w); break;
      case 1: for (x = 0; x < w; ++x) o[x] = static_cast<uint8_t>(cur[x] - left[x]); break;
      case 2: for (x = 0; x < w; ++x) o[x] = static_cast<uint8_t>(cur[x] - up[x]); break;
      case 3: for (x = 0; x < w; ++x) o[x] = static_cast<uint8_t>(cur[x] - ((left[x] + up[x]) >> 1)); break;
      default: for (x = 0; x < w; ++x) o[x] = static_cast<uint8_t>(cur[x] - paeth(left[x], up[x], corner[x])); break;
    }
    std::swap(above, here);
  }
  return out;
}

// CRC-32 eight bytes a step: table k holds the CRC of a byte followed by k
// zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

CrcTables crc_tables() {
  CrcTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
  return t;
}

uint32_t crc32(const uint8_t* data, std::size_t n) {
  static const CrcTables t = crc_tables();
  uint32_t crc = ~0u;
  for (; n >= 8; n -= 8, data += 8) {
    uint32_t low, high;
    std::memcpy(&low, data, 4);
    std::memcpy(&high, data + 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      low = std::byteswap(low);
      high = std::byteswap(high);
    }
    low ^= crc;
    crc = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^
          t[3][high & 0xff] ^ t[2][(high >> 8) & 0xff] ^ t[1][(high >> 16) & 0xff] ^ t[0][high >> 24];
  }
  for (; n > 0; --n, ++data) crc = (crc >> 8) ^ t[0][(*data ^ crc) & 0xff];
  return ~crc;
}

// A chunk: length, type, data and the CRC of type and data.
void put_chunk(std::vector<uint8_t>& out, const char (&type)[5], const uint8_t* data, std::size_t n) {
  put_be32(out, static_cast<uint32_t>(n));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (n > 0) out.insert(out.end(), data, data + n);
  put_be32(out, crc32(out.data() + start, n + 4));
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_png(const GrayImage& image) {
  if (image.empty() || image.width > INT_MAX / 2 || image.height > INT_MAX / 2) return std::nullopt;
  // The filtered rows and their stream must stay within what a PNG chunk
  // (and stb's int lengths, whose bytes these are) can hold.
  if (static_cast<uint64_t>(image.width + 1) * image.height > INT_MAX / 2) return std::nullopt;
  const std::unique_ptr<uint8_t[]> rows = filtered_rows(image);
  const std::vector<uint8_t> stream =
      zlib_stream(std::span<const uint8_t>(rows.get(), static_cast<std::size_t>(image.width + 1) * image.height));

  std::vector<uint8_t> out;
  out.reserve(8 + 25 + 12 + stream.size() + 12);
  static constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  out.insert(out.end(), kSignature, kSignature + 8);
  uint8_t header[13] = {};
  for (int k = 0; k < 4; ++k) {
    header[k] = static_cast<uint8_t>(image.width >> (24 - 8 * k));
    header[4 + k] = static_cast<uint8_t>(image.height >> (24 - 8 * k));
  }
  header[8] = 8;  // bits per sample; colour type 0 (grey), no interlace
  put_chunk(out, "IHDR", header, sizeof header);
  put_chunk(out, "IDAT", stream.data(), stream.size());
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace recognize::preprocess
