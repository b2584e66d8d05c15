// The image operations under the grid search: decoding within size limits,
// grey conversion, rotation, Otsu's threshold and PNG encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recognize/image.h"

namespace recognize::preprocess {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A binary PGM ("P5") of the given size, every pixel `fill`.
std::vector<uint8_t> pgm(uint32_t w, uint32_t h, uint8_t fill) {
  std::vector<uint8_t> out = bytes_of("P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n");
  out.resize(out.size() + static_cast<std::size_t>(w) * h, fill);
  return out;
}

TEST(DecodeImage, ReadsCommonFormats) {
  GrayImage g(3, 2);
  for (uint32_t i = 0; i < 6; ++i) g.pixels[i] = static_cast<uint8_t>(i * 40);
  const auto png = encode_png(g);
  ASSERT_TRUE(png.has_value());
  const auto back = decode_image(*png);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->format, PixelFormat::Gray);
  EXPECT_EQ(to_gray(*back), g);
  EXPECT_EQ(decode_gray(*png), g);

  const auto from_pgm = decode_image(pgm(2, 2, 77));
  ASSERT_TRUE(from_pgm.has_value());
  EXPECT_EQ(to_gray(*from_pgm), GrayImage(2, 2, 77));

  EXPECT_FALSE(decode_image({}).has_value());
  EXPECT_FALSE(decode_image(bytes_of("not an image at all")).has_value());
  std::vector<uint8_t> cut = *png;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(decode_image(cut).has_value());
}

// A header is read before any pixel memory is taken: a small file claiming
// a huge image must not make the decoder reserve gigabytes for it.
TEST(DecodeImage, RefusesImagesBeyondTheLimits) {
  // Side, pixel count and input size, each just inside and just outside.
  EXPECT_TRUE(decode_image(pgm(kMaxImageSide, 1, 0)).has_value());
  EXPECT_FALSE(decode_image(pgm(kMaxImageSide + 1, 1, 0)).has_value());
  EXPECT_FALSE(decode_gray(pgm(kMaxImageSide + 1, 1, 0)).has_value());
  EXPECT_FALSE(decode_image(pgm(1, kMaxImageSide + 1, 0)).has_value());
  EXPECT_TRUE(decode_image(pgm(8000, 8000, 0)).has_value());  // 64,000,000 pixels
  EXPECT_FALSE(decode_image(pgm(8001, 8000, 0)).has_value());
  std::vector<uint8_t> padded = pgm(1, 1, 0);
  padded.resize(kMaxEncodedBytes, 0);
  EXPECT_TRUE(decode_image(padded).has_value());
  padded.push_back(0);
  EXPECT_FALSE(decode_image(padded).has_value());

  // Headers claiming 100,000 x 100,000 pixels over a few bytes.
  EXPECT_FALSE(decode_image(bytes_of("P5\n100000 100000\n255\n\x01\x02\x03")).has_value());
  EXPECT_FALSE(decode_image(bytes_of("P5\n40000 40000\n255\n\x01\x02\x03")).has_value());
  std::vector<uint8_t> png = *encode_png(GrayImage(1, 1, 0));
  // IHDR's width and height are bytes 16..23; its CRC is not checked by the
  // header probe, so this is a header claiming 100,000 x 100,000.
  const uint8_t big[4] = {0x00, 0x01, 0x86, 0xA0};
  std::memcpy(png.data() + 16, big, 4);
  std::memcpy(png.data() + 20, big, 4);
  EXPECT_FALSE(decode_image(png).has_value());
}

TEST(ToGray, WeighsColoursAndShowsTransparencyAsPaper) {
  struct Case {
    PixelFormat format;
    std::vector<uint8_t> pixel;
    uint8_t grey;
  };
  const Case cases[] = {
      {PixelFormat::Gray, {37}, 37},
      {PixelFormat::Rgb, {255, 255, 255}, 255},
      {PixelFormat::Rgb, {0, 0, 0}, 0},
      {PixelFormat::Rgb, {255, 0, 0}, 76},
      {PixelFormat::Rgb, {0, 255, 0}, 150},
      {PixelFormat::Rgb, {0, 0, 255}, 29},
      {PixelFormat::Rgba, {0, 0, 0, 255}, 0},
      {PixelFormat::Rgba, {0, 0, 0, 0}, 255},
      {PixelFormat::Rgba, {0, 0, 0, 128}, 127},
      {PixelFormat::GrayAlpha, {0, 0}, 255},
      {PixelFormat::GrayAlpha, {100, 255}, 100},
  };
  for (const Case& c : cases) {
    Image img{1, 1, c.format, c.pixel};
    EXPECT_EQ(to_gray(img).pixels, std::vector<uint8_t>{c.grey}) << static_cast<int>(c.format);
  }
}

GrayImage gradient(uint32_t w, uint32_t h) {
  GrayImage g(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) g.at(x, y) = static_cast<uint8_t>(10 * y + x);
  return g;
}

TEST(RotateClockwise, TurnsClockwiseAboutTheCentre) {
  const GrayImage g = gradient(5, 5);
  EXPECT_EQ(rotate_clockwise(g, 0.0f), g);
  const GrayImage q = rotate_clockwise(g, 90.0f);
  const GrayImage half = rotate_clockwise(g, 180.0f);
  const GrayImage back = rotate_clockwise(g, -90.0f);
  for (uint32_t y = 0; y < 5; ++y) {
    for (uint32_t x = 0; x < 5; ++x) {
      // Clockwise with y down: the top-left corner goes to the top right.
      EXPECT_EQ(q.at(4 - y, x), g.at(x, y)) << x << "," << y;
      EXPECT_EQ(half.at(4 - x, 4 - y), g.at(x, y));
      EXPECT_EQ(back.at(y, 4 - x), g.at(x, y));
    }
  }
  // An even size turns about the point between the middle pixels.
  const GrayImage e = gradient(4, 4);
  const GrayImage eq = rotate_clockwise(e, 90.0f);
  EXPECT_EQ(eq.at(3, 0), e.at(0, 0));
  EXPECT_EQ(eq.at(0, 3), e.at(3, 3));
}

TEST(RotateClockwise, FillsWhiteOutsideAndInterpolates) {
  GrayImage black(40, 40, 0);
  const GrayImage r = rotate_clockwise(black, 45.0f);
  EXPECT_EQ(r.at(0, 0), 255);
  EXPECT_EQ(r.at(39, 39), 255);
  EXPECT_EQ(r.at(20, 20), 0);
  EXPECT_EQ(r.at(20, 0), 0);  // the corner of the turned square reaches the edge's middle

  // A dark row turned a little clockwise falls to the right, rises to the left.
  GrayImage line(101, 41, 255);
  for (uint32_t x = 0; x < 101; ++x) line.at(x, 20) = 0;
  const GrayImage t = rotate_clockwise(line, 5.0f);
  EXPECT_LT(t.at(95, 24), 128);
  EXPECT_LT(t.at(5, 16), 128);
  EXPECT_EQ(t.at(95, 16), 255);
  // Between pixels the value is blended.
  GrayImage step(2, 1);
  step.pixels = {0, 200};
  const GrayImage half_step = rotate_clockwise(step, 180.0f);
  EXPECT_EQ(half_step.pixels, (std::vector<uint8_t>{200, 0}));
}

TEST(OtsuLevel, PicksTheFirstBestSplit) {
  auto image = [](std::vector<std::pair<uint8_t, int>> counts) {
    GrayImage g;
    for (auto [v, n] : counts) g.pixels.insert(g.pixels.end(), n, v);
    g.width = static_cast<uint32_t>(g.pixels.size());
    g.height = 1;
    return g;
  };
  EXPECT_EQ(otsu_level(image({{200, 50}})), 0);               // nothing to split
  EXPECT_EQ(otsu_level(GrayImage()), 0);
  EXPECT_EQ(otsu_level(image({{10, 50}, {200, 50}})), 10);    // every level 10..199 ties: the first wins
  EXPECT_EQ(otsu_level(image({{50, 30}, {60, 30}, {200, 40}})), 60);
  EXPECT_EQ(otsu_level(image({{0, 1}, {254, 10}, {255, 10}})), 0);
}

TEST(EncodePng, EmptyImagesHaveNoPng) {
  EXPECT_FALSE(encode_png(GrayImage()).has_value());
  EXPECT_FALSE(encode_png(GrayImage(0, 5)).has_value());
  const auto png = encode_png(GrayImage(1, 1, 9));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(std::vector<uint8_t>(png->begin(), png->begin() + 8),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
}

TEST(ResizeTriangle, ScalesToTheAskedSize) {
  const GrayImage r = resize_triangle(GrayImage(2000, 3000, 90), 500, 750);
  EXPECT_EQ(r, GrayImage(500, 750, 90));
  // Halving: each output pixel weighs the four nearest inputs 1:3:3:1.
  GrayImage stripes(4, 1);
  stripes.pixels = {0, 0, 200, 200};
  EXPECT_EQ(resize_triangle(stripes, 2, 1).pixels, (std::vector<uint8_t>{25, 175}));
  // Enlarging interpolates between neighbours.
  GrayImage two(2, 1);
  two.pixels = {0, 200};
  EXPECT_EQ(resize_triangle(two, 4, 1).pixels, (std::vector<uint8_t>{0, 50, 150, 200}));
}

// Widths at which stb's resizer asserts and ends the program.
TEST(ResizeTriangle, AnyRatioIsSafe) {
  for (uint32_t w : {640u, 700u, 501u, 4000u, 4001u}) {
    SCOPED_TRACE(w);
    const uint32_t h = w * 3 / 4;
    EXPECT_EQ(resize_triangle(GrayImage(w, h, 200), 500, h * 500 / w), GrayImage(500, h * 500 / w, 200));
  }
}

}  // namespace
}  // namespace recognize::preprocess
