// PNG encoding of grey images. A re-read sends the PNG of one cell, so this
// runs once per request while the user waits; it is tuned for the noisy
// paper of a photographed cell, with the choices libpng also offers:
//  - each row takes the filter (none, sub, up, average, Paeth) whose
//    filtered bytes, read as signed, have the smallest sum of absolute
//    values, the first of equal sums; the first row is filtered against a
//    row of zeros, as PNG decoders read it;
//  - zlib compresses the filtered rows with its run-length strategy:
//    matches only one byte back, dynamic Huffman codes. On a photograph the
//    noise leaves few longer matches worth a search, so the codes carry
//    the compression; runs of blank paper still shrink to a few bits.
//    On photographed cells this is faster than zlib's fastest level and
//    smaller than it, and some 40% smaller than fixed-code deflate.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "recognize/image.h"

namespace recognize::preprocess {
namespace {

uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// |filtered byte read as signed|, the filter's cost.
int magnitude(uint8_t filtered) { return std::abs(static_cast<int>(static_cast<int8_t>(filtered))); }

// Sixteen pixels at a time in byte lanes.
using Bytes = uint8_t __attribute__((vector_size(16)));
using Pairs = uint16_t __attribute__((vector_size(16)));

Bytes load16(const uint8_t* p) {
  Bytes v;
  std::memcpy(&v, p, 16);
  return v;
}

Bytes lesser(Bytes x, Bytes y) { return x < y ? x : y; }
Bytes absolute_difference(Bytes x, Bytes y) { return (x < y ? y : x) - lesser(x, y); }

// |byte read as signed|: the lesser of it and its negation, read unsigned
// (-128 gives 128).
Bytes magnitude(Bytes filtered) { return lesser(filtered, Bytes{} - filtered); }

// The bytes summed pairwise into 16-bit lanes.
Pairs pair_sums(Bytes v) {
  const Pairs p = reinterpret_cast<Pairs>(v);
  return (p & 0xff) + (p >> 8);
}

// Paeth's predictor in byte lanes. |a + b - 2c| is |(b - c) + (a - c)|:
// pa + pb when the two differences have the same sign (capped at 255,
// which still compares as not below pa and pb), |pa - pb| otherwise.
Bytes paeth(Bytes a, Bytes b, Bytes c) {
  const Bytes pa = absolute_difference(b, c), pb = absolute_difference(a, c);
  Bytes sum = pa + pb;
  sum = sum < pa ? Bytes{} - 1 : sum;
  const Bytes pc = reinterpret_cast<Bytes>((b >= c) == (a >= c)) ? sum : absolute_difference(pa, pb);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// Each row with its filter byte in front, the filter chosen as described
// at the top of this file. The row and the one above are read with a zero
// in front of each, so that a pixel's left and upper-left neighbours are
// plain loads, the first pixel's being zero. All five filtered rows are
// made in one pass and the chosen one copied out.
std::unique_ptr<uint8_t[]> filtered_rows(const GrayImage& image) {
  const uint32_t w = image.width;
  std::unique_ptr<uint8_t[]> out =
      std::make_unique_for_overwrite<uint8_t[]>(static_cast<std::size_t>(w + 1) * image.height);
  std::vector<uint8_t> above(w + 1, 0), here(w + 1, 0), candidates(static_cast<std::size_t>(w) * 5);
  uint8_t* filtered[5];
  for (int f = 0; f < 5; ++f) filtered[f] = candidates.data() + static_cast<std::size_t>(f) * w;
  for (uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(here.data() + 1, image.pixels.data() + static_cast<std::size_t>(y) * w, w);
    const uint8_t* cur = here.data() + 1;
    const uint8_t* left = here.data();
    const uint8_t* up = above.data() + 1;
    const uint8_t* corner = above.data();

    uint32_t sum[5] = {};
    uint32_t x = 0;
    while (x + 16 <= w) {
      // A lane adds at most 2 x 128 a step: 255 steps stay within 16 bits.
      Pairs sums[5] = {};
      for (uint32_t steps = 0; steps < 255 && x + 16 <= w; ++steps, x += 16) {
        const Bytes c = load16(cur + x), a = load16(left + x), b = load16(up + x), d = load16(corner + x);
        const Bytes f[5] = {c, c - a, c - b, c - ((a & b) + ((a ^ b) >> 1)), c - paeth(a, b, d)};
        for (int k = 0; k < 5; ++k) {
          std::memcpy(filtered[k] + x, &f[k], 16);
          sums[k] += pair_sums(magnitude(f[k]));
        }
      }
      for (int f = 0; f < 5; ++f)
        for (int k = 0; k < 8; ++k) sum[f] += sums[f][k];
    }
    for (; x < w; ++x) {
      const int c = cur[x], a = left[x], b = up[x], d = corner[x];
      const uint8_t f[5] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c - a), static_cast<uint8_t>(c - b),
                            static_cast<uint8_t>(c - ((a + b) >> 1)), static_cast<uint8_t>(c - paeth(a, b, d))};
      for (int k = 0; k < 5; ++k) {
        filtered[k][x] = f[k];
        sum[k] += static_cast<uint32_t>(magnitude(f[k]));
      }
    }
    const int filter = static_cast<int>(std::min_element(sum, sum + 5) - sum);

    uint8_t* o = out.get() + static_cast<std::size_t>(y) * (w + 1);
    o[0] = static_cast<uint8_t>(filter);
    std::memcpy(o + 1, filtered[filter], w);
    std::swap(above, here);
  }
  return out;
}

void put_be32(uint8_t* out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// Appends the zlib stream of `data` to `out`; false when zlib cannot get
// its memory.
bool append_zlib(std::vector<uint8_t>& out, const uint8_t* data, std::size_t n) {
  z_stream z{};
  // With the run-length strategy the level only sets the header's hint.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) return false;
  const std::size_t start = out.size();
  out.resize(start + deflateBound(&z, static_cast<uLong>(n)));
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data() + start;
  z.avail_out = static_cast<uInt>(out.size() - start);
  // deflateBound leaves room for the whole stream, so one call finishes it.
  const int status = deflate(&z, Z_FINISH);
  out.resize(start + z.total_out);
  deflateEnd(&z);
  return status == Z_STREAM_END;
}

// A chunk's length, type, data and the CRC of type and data; the data
// already stands in `out` from `data_start` on, behind eight bytes left
// for the length and type.
void close_chunk(std::vector<uint8_t>& out, std::size_t data_start, const char (&type)[5]) {
  const std::size_t n = out.size() - data_start;
  put_be32(out.data() + data_start - 8, static_cast<uint32_t>(n));
  std::memcpy(out.data() + data_start - 4, type, 4);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), out.data() + data_start - 4, static_cast<uInt>(n + 4));
  out.resize(out.size() + 4);
  put_be32(out.data() + out.size() - 4, static_cast<uint32_t>(crc));
}

}  // namespace

std::optional<std::vector<uint8_t>> zlib_stream(std::span<const uint8_t> data) {
  if (data.size() > UINT_MAX / 2) return std::nullopt;
  std::vector<uint8_t> out;
  if (!append_zlib(out, data.data(), data.size())) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> encode_png(const GrayImage& image) {
  if (image.empty() || image.width > INT_MAX / 2 || image.height > INT_MAX / 2) return std::nullopt;
  // The filtered rows and their stream must stay within what a PNG chunk
  // (and zlib's 32-bit counts) can hold.
  if (static_cast<uint64_t>(image.width + 1) * image.height > INT_MAX / 2) return std::nullopt;
  const std::unique_ptr<uint8_t[]> rows = filtered_rows(image);

  const std::size_t n = static_cast<std::size_t>(image.width + 1) * image.height;
  std::vector<uint8_t> out(8 + 8 + 13);
  out.reserve(8 + 25 + 12 + compressBound(static_cast<uLong>(n)) + 12);
  static constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::memcpy(out.data(), kSignature, 8);
  put_be32(out.data() + 16, image.width);
  put_be32(out.data() + 20, image.height);
  out[24] = 8;  // bits per sample; colour type 0 (grey), standard compression and filters, no interlace
  close_chunk(out, 16, "IHDR");
  out.resize(out.size() + 8);
  const std::size_t idat = out.size();
  if (!append_zlib(out, rows.get(), n)) return std::nullopt;
  close_chunk(out, idat, "IDAT");
  out.resize(out.size() + 8);
  close_chunk(out, out.size(), "IEND");
  return out;
}

}  // namespace recognize::preprocess
