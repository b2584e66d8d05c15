// The PNG encoder against stb's writer, which it replaces: a re-read sends
// a cell's PNG to the recognition server, and the bytes sent must stay the
// ones stb made. Images are chosen for what they drive in the encoder: the
// filter choice, long and short matches, lazy matching, full hash buckets,
// the edge of the 32 KiB window and the fall-back to stored blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "recognize/image.h"
#include "recognize/preprocess.h"

// stb's compressor, built into its library but not declared in its header.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len, int quality);

namespace recognize::preprocess {
namespace {

std::vector<uint8_t> stb_zlib(std::vector<uint8_t> data) {
  int length = 0;
  unsigned char* z = stbi_zlib_compress(data.data(), static_cast<int>(data.size()), &length, 8);
  std::vector<uint8_t> out(z, z + length);
  std::free(z);
  return out;
}

// Random bytes of the values with 8-bit literal codes: compressed, they
// stay just shorter than stored blocks, so the matches decide the stream.
std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng() % 144);
  return out;
}

std::vector<uint8_t> stb_png(const GrayImage& g) {
  std::vector<uint8_t> out;
  auto sink = [](void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    const auto* p = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), p, p + size);
  };
  const int ok = stbi_write_png_to_func(sink, &out, static_cast<int>(g.width), static_cast<int>(g.height), 1,
                                        g.pixels.data(), static_cast<int>(g.width));
  EXPECT_TRUE(ok);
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

TEST(EncodePng, WritesStbsBytes) {
  struct Case {
    std::string name;
    GrayImage image;
  };
  std::vector<Case> cases;
  cases.push_back({"one pixel", GrayImage(1, 1, 9)});
  cases.push_back({"one black pixel", GrayImage(1, 1, 0)});
  cases.push_back({"one row", filled(37, 1, 1, [](uint32_t x, uint32_t, std::mt19937&) { return int(x * 7); })});
  cases.push_back({"one column", filled(1, 41, 1, [](uint32_t, uint32_t y, std::mt19937&) { return int(y * 5); })});
  cases.push_back({"white cell", GrayImage(300, 120, 255)});  // matches of 258 bytes
  cases.push_back({"gradients",
                   filled(97, 64, 1, [](uint32_t x, uint32_t y, std::mt19937&) { return int((x * 3 + y * 2) % 256); })});
  cases.push_back({"diagonal stripes",
                   filled(120, 90, 1, [](uint32_t x, uint32_t y, std::mt19937&) { return (x + y) % 9 < 4 ? 20 : 230; })});
  cases.push_back({"few values at random",  // short matches everywhere: lazy matching and full buckets
                   filled(211, 173, 3, [](uint32_t, uint32_t, std::mt19937& r) { return int(r() % 4) * 60; })});
  cases.push_back({"full noise",  // worse than stored: several stored blocks
                   filled(200, 250, 4, [](uint32_t, uint32_t, std::mt19937& r) { return int(r() % 256); })});
  cases.push_back({"photographed cell", filled(551, 126, 5, photographed)});
  cases.push_back({"photographed strip", filled(3, 400, 6, photographed)});
  cases.push_back({"repeat just inside the window", periodic(254, 300, 128)});  // 32640 bytes back
  cases.push_back({"repeat at the window's edge", periodic(255, 300, 128)});    // 32768 bytes back
  cases.push_back({"repeat one past the edge", periodic(256, 300, 128)});

  for (const Case& c : cases) {
    const auto png = encode_png(c.image);
    ASSERT_TRUE(png.has_value()) << c.name;
    EXPECT_EQ(*png, stb_png(c.image)) << c.name;
    const auto back = decode_gray(*png);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.image) << c.name;
  }
}

// Streams built byte by byte for the edges of the window, which filtered
// image rows reach only by chance.
TEST(EncodePng, StreamsAtTheWindowsEdgeAsStbWroteThem) {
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
  // A match at i, and a longer one at i + 1 exactly as far back as the
  // window lets the next byte's check look, and one byte further.
  for (std::size_t back : {32767u, 32768u}) {
    std::vector<uint8_t> d = random_bytes(40000, 12);
    const std::size_t i = 33000;
    std::copy(d.begin() + (i + 1 - back), d.begin() + (i + 1 - back) + 30, d.begin() + i + 1);
    std::copy(d.begin() + i, d.begin() + i + 5, d.begin() + i - 100);
    cases.push_back({"lazy match " + std::to_string(back) + " bytes back", d});
  }
  cases.push_back({"empty", {}});
  cases.push_back({"three bytes", {1, 2, 3}});
  cases.push_back({"a long run", std::vector<uint8_t>(70000, 42)});

  for (const Case& c : cases) EXPECT_EQ(zlib_stream(c.data), stb_zlib(c.data)) << c.name;
}

// Every cell of a segmented page, cut as re-reads send them.
TEST(EncodePng, CellsOfASheetAsStbWroteThem) {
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
    EXPECT_EQ(*png, stb_png(cell.image)) << "move " << cell.move_number;
  }
}

}  // namespace
}  // namespace recognize::preprocess
