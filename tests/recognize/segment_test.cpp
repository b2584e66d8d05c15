// Finding the grid of a score sheet on images drawn here, where every line
// position is known: line runs and their middles, bands, the column-group
// check, cell numbering and rectangles, the tilt search and straightening.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/panic.h"

#include "recognize/preprocess.h"

namespace recognize::preprocess {
namespace {

const SegmentParams kParams{1, 8.0f, 0.5f, 0.4f, 3, 500};

// A white page with one-pixel ruling lines: vertical lines at `xs` running
// from the first to the last of `ys`, horizontal lines at `ys` running from
// the first to the last of `xs`.
GrayImage grid(uint32_t w, uint32_t h, const std::vector<uint32_t>& xs, const std::vector<uint32_t>& ys,
               uint32_t thickness = 1) {
  GrayImage g(w, h, 255);
  for (uint32_t x : xs)
    for (uint32_t y = ys.front(); y <= ys.back(); ++y)
      for (uint32_t t = 0; t < thickness && x + t < w; ++t) g.at(x + t, y) = 0;
  for (uint32_t y : ys)
    for (uint32_t x = xs.front(); x <= xs.back(); ++x)
      for (uint32_t t = 0; t < thickness && y + t < h; ++t) g.at(x, y + t) = 0;
  return g;
}

Image as_image(const GrayImage& g) { return Image{g.width, g.height, PixelFormat::Gray, g.pixels}; }

std::vector<uint32_t> evenly(uint32_t first, uint32_t step, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(first + i * step);
  return out;
}

TEST(LinePositions, RunsGiveTheirMiddles) {
  std::vector<uint32_t> counts(200, 0);
  for (uint32_t i = 100; i <= 104; ++i) counts[i] = 50;
  EXPECT_EQ(line_positions(counts, 40), (std::vector<uint32_t>{102}));
  counts[104] = 39;
  EXPECT_EQ(line_positions(counts, 40), (std::vector<uint32_t>{101}));
  counts[102] = 0;  // one column below the threshold splits the run
  EXPECT_EQ(line_positions(counts, 40), (std::vector<uint32_t>{100, 103}));
  counts[199] = 40;  // a run at the very end, exactly at the threshold
  EXPECT_EQ(line_positions(counts, 40), (std::vector<uint32_t>{100, 103, 199}));
  EXPECT_EQ(line_positions(counts, 0), (std::vector<uint32_t>{99}));
  EXPECT_TRUE(line_positions({}, 1).empty());
}

TEST(Bands, PairsNeighbours) {
  using B = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(bands(std::vector<uint32_t>{}), B{});
  EXPECT_EQ(bands(std::vector<uint32_t>{5}), B{});
  EXPECT_EQ(bands(std::vector<uint32_t>{1, 2, 9}), (B{{1, 2}, {2, 9}}));
}

TEST(HorizontalProfile, CountsPixelsAtOrBelowTheLevel) {
  GrayImage g(4, 2, 255);
  g.pixels = {0, 100, 101, 255, 100, 100, 100, 100};
  EXPECT_EQ(horizontal_profile(g, 100), (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(vertical_profile(g, 100), (std::vector<uint32_t>{2, 2, 1, 1}));
}

TEST(Segment, ColumnBandsMakeGroupsOrNoSheet) {
  const std::vector<uint32_t> ys = evenly(50, 40, 6);  // 5 row bands
  struct Case {
    std::vector<uint32_t> xs;
    std::size_t groups;  // 0: no sheet
  };
  const Case cases[] = {
      {{40, 80, 200, 320}, 1},
      {{40, 80, 200, 320, 360, 480, 600}, 2},
      {{40, 80, 200, 320, 440}, 0},  // four bands
      {{40, 80, 200}, 0},            // two bands
      // A gap between two groups adds a band.
      {{20, 60, 140, 220, 260, 300, 380, 460}, 0},
  };
  for (const Case& c : cases) {
    const auto sheet = segment(as_image(grid(640, 320, c.xs, ys)), kParams);
    if (c.groups == 0) {
      EXPECT_FALSE(sheet.has_value()) << c.xs.size();
      continue;
    }
    ASSERT_TRUE(sheet.has_value()) << c.xs.size();
    EXPECT_EQ(sheet->groups, c.groups);
    EXPECT_EQ(sheet->rows, 5u);
    EXPECT_EQ(sheet->cells.size(), c.groups * 5 * 2);
  }
  // Fewer row bands than asked for.
  SegmentParams need = kParams;
  need.min_rows = 6;
  EXPECT_FALSE(segment(as_image(grid(640, 320, {40, 80, 200, 320}, ys)), need).has_value());
}

TEST(Segment, NumbersCellsDownEachGroupAndCutsThemWithTheMargin) {
  // Two groups of ten rows; the first row band is a heading like any other.
  const std::vector<uint32_t> xs{20, 60, 140, 220, 260, 340, 420};
  const std::vector<uint32_t> ys = evenly(30, 30, 11);
  const GrayImage page = grid(440, 360, xs, ys);
  const auto sheet = segment(as_image(page), kParams);
  ASSERT_TRUE(sheet.has_value());
  EXPECT_EQ(sheet->rows, 10u);
  EXPECT_EQ(sheet->groups, 2u);
  EXPECT_EQ(sheet->angle, 0.0f);
  EXPECT_EQ(sheet->image, page);  // a level page is not turned
  ASSERT_EQ(sheet->cells.size(), 40u);
  std::size_t i = 0;
  for (uint32_t g = 0; g < 2; ++g) {
    for (uint32_t r = 0; r < 10; ++r) {
      for (const Side side : {Side::White, Side::Black}) {
        const Cell& c = sheet->cells[i++];
        EXPECT_EQ(c.move_number, g * 10 + r + 1);
        EXPECT_EQ(c.side, side);
        const uint32_t x0 = xs[3 * g + (side == Side::White ? 1 : 2)];
        const uint32_t x1 = xs[3 * g + (side == Side::White ? 2 : 3)];
        EXPECT_EQ(c.rect, (CellRect{x0 + 3, ys[r] + 3, x1 - x0 - 6, 24}));
        EXPECT_EQ(c.image.width, c.rect.width);
        EXPECT_EQ(c.image.height, c.rect.height);
        EXPECT_EQ(c.image.at(0, 0), page.at(c.rect.x, c.rect.y));
      }
    }
  }
  // Move 12 Black: second group, second row, third column band.
  const auto png = sheet->cell_png(12, Side::Black);
  ASSERT_TRUE(png.has_value());
  const auto decoded = decode_image(*png);
  ASSERT_TRUE(decoded.has_value());
  const Cell& twelve = sheet->cells[(10 + 1) * 2 + 1];
  EXPECT_EQ(twelve.rect, (CellRect{343, 63, 74, 24}));
  EXPECT_EQ(to_gray(*decoded), twelve.image);
  EXPECT_FALSE(sheet->cell_png(21, Side::White).has_value());
  EXPECT_FALSE(sheet->cell_png(0, Side::White).has_value());
}

TEST(Segment, NarrowBandsAndRectanglesOffTheImage) {
  // Column bands (100, 140) and (140, 144) of a three-column group.
  const auto a = segment(as_image(grid(200, 200, {60, 100, 140, 144}, {20, 60, 100})), kParams);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->cells[0].rect, (CellRect{103, 23, 34, 34}));
  EXPECT_EQ(a->cells[1].rect, (CellRect{143, 23, 1, 34}));  // narrower than twice the margin
  EXPECT_EQ(a->cells[1].image.width, 1u);

  // The last band hugs the right edge: its cell lies beyond it, keeps its
  // computed rectangle and has no pixels, so no PNG either.
  const auto b = segment(as_image(grid(200, 100, {10, 50, 197, 199}, {10, 50, 90})), kParams);
  ASSERT_TRUE(b.has_value());
  const Cell& edge = b->cells[1];
  EXPECT_EQ(edge.side, Side::Black);
  EXPECT_EQ(edge.rect, (CellRect{200, 13, 1, 34}));
  EXPECT_TRUE(edge.image.empty());
  EXPECT_FALSE(b->cell_png(1, Side::Black).has_value());
  EXPECT_TRUE(b->cell_png(1, Side::White).has_value());
}

TEST(Segment, StraightensATiltedPage) {
  const std::vector<uint32_t> xs{60, 120, 260, 400};
  const std::vector<uint32_t> ys = evenly(60, 40, 9);
  const GrayImage level = grid(460, 420, xs, ys, 2);
  for (const float tilt : {3.0f, -2.5f, 0.5f, -7.5f}) {
    SCOPED_TRACE(tilt);
    const GrayImage turned = rotate_clockwise(level, tilt);
    const auto sheet = segment(as_image(turned), kParams);
    ASSERT_TRUE(sheet.has_value());
    EXPECT_EQ(sheet->angle, -tilt);
    // The straightened image is the photograph turned back, once.
    EXPECT_EQ(sheet->image, rotate_clockwise(turned, -tilt));
    EXPECT_EQ(sheet->rows, 8u);
    ASSERT_EQ(sheet->cells.size(), 16u);
    // Lines come back within a pixel of where they were drawn.
    const CellRect& first = sheet->cells[0].rect;
    EXPECT_NEAR(first.x, xs[1] + 3, 2);
    EXPECT_NEAR(first.y, ys[0] + 3, 2);
  }
}

TEST(Segment, LargePhotographIsCutAtFullSize) {
  // Searched on a 500 x 750 copy, cut from the 2000 x 3000 image.
  const std::vector<uint32_t> xs{200, 400, 1100, 1800};
  const std::vector<uint32_t> ys = evenly(300, 100, 25);
  const GrayImage page = grid(2000, 3000, xs, ys, 4);
  const auto sheet = segment(as_image(rotate_clockwise(page, -2.0f)), kParams);
  ASSERT_TRUE(sheet.has_value());
  EXPECT_EQ(sheet->angle, 2.0f);
  EXPECT_EQ(sheet->image.width, 2000u);
  EXPECT_EQ(sheet->image.height, 3000u);
  EXPECT_EQ(sheet->rows, 24u);
  const CellRect& last = sheet->cells.back().rect;
  EXPECT_NEAR(last.x, 1100 + 3 + 1, 3);  // a four-pixel line's middle, plus the margin
  EXPECT_NEAR(last.y, 2600 + 3 + 1, 3);
}

TEST(FindTilt, LevelLinesAndTheStepRule) {
  const GrayImage level = grid(200, 200, {20, 60, 100, 180}, {20, 60, 100, 140, 180});
  EXPECT_EQ(find_tilt(level, 128, 8.0f, 0.5f), 0.0f);
  EXPECT_EQ(find_tilt(rotate_clockwise(level, 2.0f), 128, 8.0f, 0.5f), -2.0f);
  // Nothing dark: every tilt scores the same, and the first one tried wins.
  EXPECT_EQ(find_tilt(GrayImage(50, 50, 255), 128, 8.0f, 0.5f), -8.0f);
  EXPECT_EQ(find_tilt(level, 128, std::nanf(""), 0.5f), 0.0f);  // no tilt to try but 0
  EXPECT_THROW(find_tilt(level, 128, 8.0f, 0.0f), base::Panic);
}

TEST(Segment, NoGridNoSheet) {
  EXPECT_FALSE(segment_bytes(std::vector<uint8_t>{1, 2, 3}, kParams).has_value());
  EXPECT_FALSE(segment(as_image(GrayImage(300, 300, 255)), kParams).has_value());
  // Only horizontal lines.
  GrayImage rules(300, 300, 255);
  for (uint32_t y = 20; y < 300; y += 40)
    for (uint32_t x = 10; x < 290; ++x) rules.at(x, y) = 0;
  EXPECT_FALSE(segment(as_image(rules), kParams).has_value());
  // Lines too short for the line fraction.
  EXPECT_FALSE(segment(as_image(grid(1000, 1000, {10, 60, 110, 160}, {10, 60, 110})), kParams).has_value());
}

TEST(Segment, ReadsEncodedColourPhotographs) {
  const GrayImage page = grid(300, 200, {20, 60, 160, 280}, {20, 60, 100, 140, 180});
  Image rgb{page.width, page.height, PixelFormat::Rgb, {}};
  for (uint8_t v : page.pixels) rgb.pixels.insert(rgb.pixels.end(), {v, v, v});
  const auto direct = segment(rgb, kParams);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->rows, 4u);
  const auto png = encode_png(page);
  const auto from_bytes = segment_bytes(*png, kParams);
  ASSERT_TRUE(from_bytes.has_value());
  EXPECT_EQ(from_bytes->cells.size(), direct->cells.size());
  EXPECT_EQ(from_bytes->cells[3].rect, direct->cells[3].rect);
}

}  // namespace
}  // namespace recognize::preprocess
