// The PNG encoder: a re-read sends a cell's PNG to the recognition server,
// so every image must come back from a decoder pixel for pixel, in a file
// whose chunks are well formed. Each image is decoded by stb's decoder,
// its IDAT stream separately by zlib's inflate, and its signature, header
// fields, chunk order and CRCs are read by the test itself. Images are
// chosen for what they drive in the encoder: the filter choice, runs and
// their absence, incompressible noise, repeats at the edge of deflate's
// 32 KiB window, cells of a segmented sheet.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "recognize/image.h"
#include "recognize/preprocess.h"

namespace recognize::preprocess {
namespace {

// zlib's inflate of a whole stream; none unless it ends exactly at the
// stream's end with a good checksum.
std::optional<std::vector<uint8_t>> inflated(const std::vector<uint8_t>& stream, std::size_t expected_size) {
  std::vector<uint8_t> out(expected_size + 1);  // one spare byte shows a stream that runs long
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// CRC-32 bit by bit, independent of the encoder's table-driven one.
uint32_t crc_of(const uint8_t* p, std::size_t n) {
  uint32_t c = ~0u;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The rows as the PNG's filters leave them undone: each row's filter byte
// (0 to 4) and its pixels, the row above the first read as zeros.
std::optional<GrayImage> unfiltered(const std::vector<uint8_t>& rows, uint32_t w, uint32_t h) {
  if (rows.size() != static_cast<std::size_t>(w + 1) * h) return std::nullopt;
  GrayImage g(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* in = rows.data() + static_cast<std::size_t>(y) * (w + 1);
    if (in[0] > 4) return std::nullopt;
    for (uint32_t x = 0; x < w; ++x) {
      const int a = x > 0 ? g.at(x - 1, y) : 0, b = y > 0 ? g.at(x, y - 1) : 0;
      const int c = x > 0 && y > 0 ? g.at(x - 1, y - 1) : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      const int predicted[5] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      g.at(x, y) = static_cast<uint8_t>(in[1 + x] + predicted[in[0]]);
    }
  }
  return g;
}

// The PNG read chunk by chunk: signature, IHDR for an 8-bit grey image of
// the given size without interlace, IDAT chunks, IEND last, every length
// inside the file and every CRC right; then the IDAT stream inflated and
// unfiltered must give the image. Failures name the first fault found.
::testing::AssertionResult well_formed(const std::vector<uint8_t>& png, const GrayImage& image) {
  static constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (png.size() < 8 || !std::equal(kSignature, kSignature + 8, png.begin()))
    return ::testing::AssertionFailure() << "no PNG signature";
  std::vector<std::string> types;
  std::vector<uint8_t> stream;
  std::size_t at = 8;
  while (at < png.size()) {
    if (png.size() - at < 12) return ::testing::AssertionFailure() << "a chunk cut short at " << at;
    const uint32_t n = be32(png, at);
    if (n > png.size() - at - 12)
      return ::testing::AssertionFailure() << "a chunk's length runs past the end at " << at;
    const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    if (be32(png, at + 8 + n) != crc_of(png.data() + at + 4, n + 4))
      return ::testing::AssertionFailure() << "the CRC of " << type << " is wrong";
    if (type == "IHDR") {
      if (n != 13) return ::testing::AssertionFailure() << "IHDR of " << n << " bytes";
      if (be32(png, at + 8) != image.width || be32(png, at + 12) != image.height)
        return ::testing::AssertionFailure() << "IHDR gives " << be32(png, at + 8) << " x " << be32(png, at + 12);
      const std::vector<uint8_t> fields(png.begin() + static_cast<std::ptrdiff_t>(at + 16),
                                        png.begin() + static_cast<std::ptrdiff_t>(at + 21));
      if (fields != std::vector<uint8_t>{8, 0, 0, 0, 0})
        return ::testing::AssertionFailure() << "IHDR's depth, colour type, methods or interlace are not 8-bit grey";
    }
    if (type == "IDAT")
      stream.insert(stream.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                    png.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
    types.push_back(type);
    at += 12 + n;
  }
  if (types.size() < 3 || types.front() != "IHDR" || types.back() != "IEND" ||
      std::any_of(types.begin() + 1, types.end() - 1, [](const std::string& t) { return t != "IDAT"; }))
    return ::testing::AssertionFailure() << "chunks are not IHDR, IDAT..., IEND";
  const auto rows = inflated(stream, static_cast<std::size_t>(image.width + 1) * image.height);
  if (!rows) return ::testing::AssertionFailure() << "the IDAT stream does not inflate to the rows";
  const auto back = unfiltered(*rows, image.width, image.height);
  if (!back) return ::testing::AssertionFailure() << "the rows are not " << image.height << " filtered rows";
  if (*back != image) return ::testing::AssertionFailure() << "the unfiltered rows differ from the image";
  return ::testing::AssertionSuccess();
}

// The IDAT chunks' data joined, the chunks walked without checks.
std::vector<uint8_t> idat_of(const std::vector<uint8_t>& png) {
  std::vector<uint8_t> stream;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const uint32_t n = be32(png, at);
    if (std::equal(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   "IDAT"))
      stream.insert(stream.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                    png.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
    at += 12 + std::size_t{n};
  }
  return stream;
}

// Random bytes below 144: noise that compresses a little, by its codes.
std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng() % 144);
  return out;
}

GrayImage filled(uint32_t w, uint32_t h, uint32_t seed, int (*pixel)(uint32_t x, uint32_t y, std::mt19937& rng)) {
  std::mt19937 rng(seed);
  GrayImage g(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) g.at(x, y) = static_cast<uint8_t>(pixel(x, y, rng));
  return g;
}

// Grey paper with noise and a few dark strokes, as a cell of a photograph.
int photographed(uint32_t x, uint32_t y, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 6.0);
  const bool stroke = (x + 2 * y) % 97 < 5 || (y > 20 && y < 26 && x % 50 < 35) || x % 131 < 3;
  const double v = (stroke ? 40.0 : 236.0) + noise(rng);
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v);
}

// Paper with noise and short strokes inside the rows of a grid drawn later.
int paper(uint32_t x, uint32_t y, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 6.0);
  const bool stroke = y % 60 > 20 && y % 60 < 40 && (3 * x + y) % 41 < 4;
  const double v = (stroke ? 50.0 : 236.0) + noise(rng);
  return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v);
}

// Random rows that repeat every `period` rows: filtered, the data repeats
// at exactly period × (width + 1) bytes.
GrayImage periodic(uint32_t w, uint32_t h, uint32_t period) {
  std::mt19937 rng(7);
  std::vector<uint8_t> rows(static_cast<std::size_t>(w) * period);
  for (uint8_t& b : rows) b = static_cast<uint8_t>(rng());
  GrayImage g(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) g.at(x, y) = rows[static_cast<std::size_t>(y % period) * w + x];
  return g;
}

TEST(EncodePng, ImagesComeBackPixelForPixel) {
  struct Case {
    std::string name;
    GrayImage image;
  };
  std::vector<Case> cases;
  cases.push_back({"one pixel", GrayImage(1, 1, 9)});
  cases.push_back({"one black pixel", GrayImage(1, 1, 0)});
  cases.push_back({"one row", filled(37, 1, 1, [](uint32_t x, uint32_t, std::mt19937&) { return int(x * 7); })});
  cases.push_back({"one column", filled(1, 41, 1, [](uint32_t, uint32_t y, std::mt19937&) { return int(y * 5); })});
  cases.push_back({"white cell", GrayImage(300, 120, 255)});  // one long run
  cases.push_back({"gradients",
                   filled(97, 64, 1, [](uint32_t x, uint32_t y, std::mt19937&) { return int((x * 3 + y * 2) % 256); })});
  cases.push_back({"diagonal stripes",
                   filled(120, 90, 1, [](uint32_t x, uint32_t y, std::mt19937&) { return (x + y) % 9 < 4 ? 20 : 230; })});
  cases.push_back({"few values at random",  // short runs everywhere
                   filled(211, 173, 3, [](uint32_t, uint32_t, std::mt19937& r) { return int(r() % 4) * 60; })});
  cases.push_back({"full noise",  // incompressible: stored blocks
                   filled(200, 250, 4, [](uint32_t, uint32_t, std::mt19937& r) { return int(r() % 256); })});
  cases.push_back({"photographed cell", filled(551, 126, 5, photographed)});
  cases.push_back({"photographed strip", filled(3, 400, 6, photographed)});
  cases.push_back({"repeat just inside the window", periodic(254, 300, 128)});  // 32640 bytes back
  cases.push_back({"repeat at the window's edge", periodic(255, 300, 128)});    // 32768 bytes back
  cases.push_back({"repeat one past the edge", periodic(256, 300, 128)});

  for (const Case& c : cases) {
    const auto png = encode_png(c.image);
    ASSERT_TRUE(png.has_value()) << c.name;
    EXPECT_TRUE(well_formed(*png, c.image)) << c.name;
    const auto back = decode_gray(*png);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.image) << c.name;
  }
}

// Each row takes the filter whose filtered bytes, read as signed, sum
// smallest in absolute value, the first of equal sums. Rows are built so
// so that one filter leaves (nearly) only zeros; the noise rows between
// them give the next row its upper neighbours and are not checked. The widths take the
// encoder through its 16-pixel steps with a tail, and past the 255 steps
// after which its 16-bit sums are carried over.
TEST(EncodePng, EachRowTakesTheFilterOfTheSmallestSum) {
  constexpr int kAny = -1;
  for (uint32_t w : {15u, 41u, 4200u}) {
    std::mt19937 rng(w);
    GrayImage g(w, 7);
    for (uint32_t x = 0; x < w; ++x) {
      g.at(x, 1) = static_cast<uint8_t>(x * 3);  // an even gradient: sub leaves 3s, the rest more
      g.at(x, 2) = g.at(x, 1);                   // a repeated row: up leaves zeros
      g.at(x, 3) = static_cast<uint8_t>(rng());
      g.at(x, 5) = static_cast<uint8_t>(rng());
    }
    for (uint32_t x = 0; x < w; ++x) {
      const int a4 = x > 0 ? g.at(x - 1, 4) : 0, a6 = x > 0 ? g.at(x - 1, 6) : 0, c6 = x > 0 ? g.at(x - 1, 5) : 0;
      g.at(x, 4) = static_cast<uint8_t>((a4 + g.at(x, 3)) / 2);  // the average of left and up
      // Paeth's choice among left, up and upper left; every eighth pixel
      // is noise, as otherwise the row would copy the one above.
      const int b6 = g.at(x, 5), p = a6 + b6 - c6;
      const int pa = std::abs(p - a6), pb = std::abs(p - b6), pc = std::abs(p - c6);
      g.at(x, 6) = static_cast<uint8_t>(x % 8 == 4 ? rng() : pa <= pb && pa <= pc ? a6 : pb <= pc ? b6 : c6);
    }
    // Row 0 is black: every filter leaves zeros and the first, none, wins.
    // Row 1 ties sub with Paeth (above the image is black) and sub comes first.
    const int expected[7] = {0, 1, 2, kAny, 3, kAny, 4};
    const auto png = encode_png(g);
    ASSERT_TRUE(png.has_value()) << w;
    ASSERT_TRUE(well_formed(*png, g)) << w;
    const auto rows = inflated(idat_of(*png), static_cast<std::size_t>(w + 1) * 7);
    ASSERT_TRUE(rows.has_value()) << w;
    for (uint32_t y = 0; y < 7; ++y) {
      if (expected[y] == kAny) continue;
      EXPECT_EQ((*rows)[y * (w + 1)], expected[y]) << "width " << w << ", row " << y;
    }
  }
}

// What the PNG of a cell costs on the request: blank paper and an even
// gradient shrink to little (the filter choice makes the gradient a run),
// noise grows by no more than the stored blocks' headers, and a
// photographed cell comes out well below its pixel count.
TEST(EncodePng, CompressesWhatCompresses) {
  struct Case {
    std::string name;
    GrayImage image;
    std::size_t most;  // bytes
  };
  const Case cases[] = {
      {"white cell", GrayImage(300, 120, 255), 400},
      {"gradient",
       filled(400, 100, 1, [](uint32_t x, uint32_t y, std::mt19937&) { return int((x * 3 + y * 2) % 256); }), 1000},
      {"full noise", filled(200, 250, 4, [](uint32_t, uint32_t, std::mt19937& r) { return int(r() % 256); }),
       250 * 201 + 200},
      {"photographed cell", filled(551, 126, 5, photographed), 551 * 126 * 3 / 4},
  };
  for (const Case& c : cases) {
    const auto png = encode_png(c.image);
    ASSERT_TRUE(png.has_value()) << c.name;
    EXPECT_LE(png->size(), c.most) << c.name;
    EXPECT_EQ(decode_gray(*png), c.image) << c.name;
  }
}

// Streams built byte by byte for the edges of deflate's window, which
// filtered image rows reach only by chance: each must inflate back to the
// very bytes.
TEST(EncodePng, StreamsInflateToTheirBytes) {
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
  };
  std::vector<Case> cases;
  for (std::size_t back : {32766u, 32767u, 32768u, 32769u}) {
    std::vector<uint8_t> d = random_bytes(40000, 11);
    std::copy(d.begin() + 100, d.begin() + 140, d.begin() + 100 + back);
    cases.push_back({"repeat " + std::to_string(back) + " bytes back", d});
  }
  // A short repeat at i and a longer one at i + 1, as far back as the
  // window reaches and one byte further.
  for (std::size_t back : {32767u, 32768u}) {
    std::vector<uint8_t> d = random_bytes(40000, 12);
    const std::size_t i = 33000;
    std::copy(d.begin() + (i + 1 - back), d.begin() + (i + 1 - back) + 30, d.begin() + i + 1);
    std::copy(d.begin() + i, d.begin() + i + 5, d.begin() + i - 100);
    cases.push_back({"overlapping repeats " + std::to_string(back) + " bytes back", d});
  }
  cases.push_back({"empty", {}});
  cases.push_back({"three bytes", {1, 2, 3}});
  cases.push_back({"a long run", std::vector<uint8_t>(70000, 42)});
  cases.push_back({"full noise, several stored blocks", [] {
                     std::mt19937 rng(13);
                     std::vector<uint8_t> d(100000);
                     for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
                     return d;
                   }()});

  for (const Case& c : cases) {
    const auto stream = zlib_stream(c.data);
    ASSERT_TRUE(stream.has_value()) << c.name;
    ASSERT_GE(stream->size(), 2u) << c.name;
    EXPECT_EQ((stream->at(0) << 8 | stream->at(1)) % 31, 0) << c.name << ": zlib header check bits";
    EXPECT_EQ(stream->at(0), 0x78) << c.name << ": deflate with a 32 KiB window";
    EXPECT_EQ(inflated(*stream, c.data.size()), c.data) << c.name;
  }
}

// Every cell of a segmented page, cut as re-reads send them.
TEST(EncodePng, CellsOfASheetComeBackPixelForPixel) {
  GrayImage page = filled(700, 500, 8, paper);
  for (uint32_t x : {50u, 110u, 330u, 550u})
    for (uint32_t y = 40; y < 460; ++y)
      for (uint32_t t = 0; t < 3; ++t) page.at(x + t, y) = 10;
  for (uint32_t y = 40; y <= 460; y += 60)
    for (uint32_t x = 50; x < 553; ++x)
      for (uint32_t t = 0; t < 3; ++t) page.at(x, y + t) = 10;
  const SegmentParams params{1, 8.0f, 0.5f, 0.4f, 3, 500};
  const auto sheet = segment_gray(page, params);
  ASSERT_TRUE(sheet.has_value());
  ASSERT_EQ(sheet->cells.size(), 14u);
  for (const Cell& cell : sheet->cells) {
    const auto png = sheet->cell_png(cell.move_number, cell.side);
    ASSERT_TRUE(png.has_value());
    EXPECT_TRUE(well_formed(*png, cell.image)) << "move " << cell.move_number;
    EXPECT_EQ(decode_gray(*png), cell.image) << "move " << cell.move_number;
  }
}

}  // namespace
}  // namespace recognize::preprocess
