// Score sheets photographed the hard way: ImageMagick draws a grid with
// move numbers and moves in a handwriting font, turns it, adds noise and
// saves it as JPEG; the segmentation must find the grid where it was drawn,
// cut the right cells and agree with ImageMagick's own deskew angle. These
// tests need ImageMagick and the font and fail when either is missing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "recognize/preprocess.h"

namespace recognize::preprocess {
namespace {

namespace fs = std::filesystem;

const char* const kFont = "/usr/share/fonts/truetype/fifthhorseman/dkg.ttf";
const SegmentParams kParams{1, 8.0f, 0.5f, 0.4f, 3, 500};

// The drawn grid: two groups of three columns, 25 rows.
const std::vector<uint32_t> kXs{90, 160, 390, 620, 690, 920, 1150};
constexpr uint32_t kTop = 200, kRowHeight = 56, kRows = 25;
constexpr uint32_t kWidth = 1240, kHeight = 1754;

const char* const kMoves[] = {
    "e4",   "e5",   "Nf3", "Nc6",  "Bb5",  "a6",   "Ba4",  "Nf6", "O-O",  "Be7",  "Re1",  "b5",   "Bb3",
    "d6",   "c3",   "O-O", "h3",   "Nb8",  "d4",   "Nbd7", "c4",  "c6",   "cxb5", "axb5", "Nc3",  "Bb7",
    "Bg5",  "b4",   "Nb1", "h6",   "Bh4",  "c5",   "dxe5", "Nxe4", "Bxe7", "Qxe7", "exd6", "Qf6", "Nbd2",
    "Nxd6", "Nc4",  "Nxc4", "Bxc4", "Nb6", "Ne5",  "Rae8", "Bxf7+", "Rxf7", "Nxf7", "Rxe1+", "Qxe1", "Kxf7"};

uint32_t row_line(uint32_t r) { return kTop + kRowHeight * r; }

struct Shell {
  int status = -1;
  std::string out;
};

Shell run(const std::string& command) {
  Shell r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SyntheticSheet : public ::testing::Test {
 protected:
  // Draws the level sheet once; a missing tool or font fails every test.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/marolin-sheet-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      problem_ = "no temporary folder";
      return;
    }
    dir_ = made;
    const Shell version = run("convert -version");
    if (version.status != 0) {
      problem_ = "ImageMagick's convert is needed: " + version.out;
      return;
    }
    if (!fs::exists(kFont)) {
      problem_ = std::string("the handwriting font is needed (fonts-dkg-handwriting): ") + kFont;
      return;
    }
    // Policies refuse drawings read from files: everything goes inline.
    std::string lines, text;
    for (uint32_t x : kXs) lines += fmt::format("line {},{} {},{} ", x, row_line(0), x, row_line(kRows));
    for (uint32_t r = 0; r <= kRows; ++r)
      lines += fmt::format("line {},{} {},{} ", kXs.front(), row_line(r), kXs.back(), row_line(r));
    for (std::size_t i = 0; i < std::size(kMoves); ++i) {
      const std::size_t move = i / 2, group = move / kRows, row = move % kRows;
      const uint32_t y = row_line(static_cast<uint32_t>(row)) + 40;
      if (i % 2 == 0) text += fmt::format("text {},{} '{}' ", kXs[3 * group] + 12, y, move + 1);
      text += fmt::format("text {},{} '{}' ", kXs[3 * group + (i % 2 == 0 ? 1 : 2)] + 20, y, kMoves[i]);
    }
    const Shell draw = run(fmt::format(
        "convert -size {}x{} xc:'#f6f3ea' -fill none -stroke '#202020' -strokewidth 3 -draw \"{}\" -stroke none "
        "-fill '#1a1a40' -font {} -pointsize 30 -draw \"{}\" {}",
        kWidth, kHeight, lines, kFont, text, (dir_ / "level.png").string()));
    if (draw.status != 0) problem_ = "drawing the sheet failed: " + draw.out;
  }
  void SetUp() override {
    if (!problem_.empty()) GTEST_FAIL() << problem_;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The level sheet turned clockwise by `degrees`, noisy, as JPEG.
  static fs::path photograph(double degrees) {
    const fs::path out = dir_ / fmt::format("sheet{:+.1f}.jpg", degrees);
    const Shell r = run(fmt::format(
        "convert {} -background white -virtual-pixel White -distort SRT {} -seed 38 -attenuate 0.5 +noise Gaussian "
        "-quality 85 {}",
        (dir_ / "level.png").string(), degrees, out.string()));
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
  }

  static inline fs::path dir_;
  static inline std::string problem_;
};

TEST_F(SyntheticSheet, FindsTheDrawnGridAtAnyTilt) {
  for (const double tilt : {-7.5, -4.2, 0.0, 3.0, 6.8}) {
    SCOPED_TRACE(tilt);
    const fs::path jpg = photograph(tilt);
    const auto sheet = segment_bytes(read_file(jpg), kParams);
    ASSERT_TRUE(sheet.has_value());
    EXPECT_EQ(sheet->rows, kRows);
    EXPECT_EQ(sheet->groups, 2u);
    EXPECT_EQ(sheet->image.width, kWidth);
    EXPECT_EQ(sheet->image.height, kHeight);
    EXPECT_NEAR(sheet->angle, -tilt, 0.25 + 1e-6);

    // Every cell inside its drawn cell, within the margin of its lines.
    ASSERT_EQ(sheet->cells.size(), 2 * kRows * 2);
    const int m = static_cast<int>(kParams.cell_margin);
    for (const Cell& c : sheet->cells) {
      const uint32_t index = c.move_number - 1, group = index / kRows, row = index % kRows;
      const int x0 = static_cast<int>(kXs[3 * group + (c.side == Side::White ? 1 : 2)]);
      const int x1 = static_cast<int>(kXs[3 * group + (c.side == Side::White ? 2 : 3)]);
      const int y0 = static_cast<int>(row_line(row)), y1 = static_cast<int>(row_line(row + 1));
      const int x = static_cast<int>(c.rect.x), y = static_cast<int>(c.rect.y);
      const int right = x + static_cast<int>(c.rect.width), bottom = y + static_cast<int>(c.rect.height);
      EXPECT_NEAR(x, x0 + m, m) << "move " << c.move_number;
      EXPECT_NEAR(y, y0 + m, m) << "move " << c.move_number;
      EXPECT_NEAR(right, x1 - m, m) << "move " << c.move_number;
      EXPECT_NEAR(bottom, y1 - m, m) << "move " << c.move_number;
    }

    // ImageMagick's own deskew measures the same tilt.
    const Shell im = run(fmt::format("convert {} -deskew 40% -format '%[deskew:angle]' info:", jpg.string()));
    ASSERT_EQ(im.status, 0) << im.out;
    EXPECT_NEAR(sheet->angle, std::stod(im.out), 0.5) << im.out;
  }
}

TEST_F(SyntheticSheet, CellPngIsThatCell) {
  const auto sheet = segment_bytes(read_file(photograph(3.0)), kParams);
  ASSERT_TRUE(sheet.has_value());
  const auto png = sheet->cell_png(12, Side::Black);
  ASSERT_TRUE(png.has_value());
  const auto decoded = decode_image(*png);
  ASSERT_TRUE(decoded.has_value());
  const GrayImage cell = to_gray(*decoded);
  // Move 12 is the first group's twelfth row; Black's is its third column.
  const Cell* want = nullptr;
  for (const Cell& c : sheet->cells)
    if (c.move_number == 12 && c.side == Side::Black) want = &c;
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(cell, want->image);
  EXPECT_NEAR(static_cast<int>(want->rect.x), static_cast<int>(kXs[2]) + 3, 3);
  EXPECT_NEAR(static_cast<int>(want->rect.y), static_cast<int>(row_line(11)) + 3, 3);
  // It holds the handwriting ("axb5") and no ruling line: no pixel row or
  // column of it is dark from end to end.
  const uint8_t level = otsu_level(sheet->image);
  const auto rows = horizontal_profile(cell, level);
  const auto cols = vertical_profile(cell, level);
  uint32_t ink = 0;
  for (uint32_t n : rows) {
    ink += n;
    EXPECT_LT(n, cell.width * 4 / 5);
  }
  for (uint32_t n : cols) EXPECT_LT(n, cell.height * 4 / 5);
  EXPECT_GT(ink, 50u);
}

// Our bilinear rotation against ImageMagick's, both turning the same grey
// page about its centre with white outside.
TEST_F(SyntheticSheet, RotationMatchesImageMagick) {
  const fs::path grey = dir_ / "grey.png";
  const fs::path turned = dir_ / "grey-turned.png";
  ASSERT_EQ(run(fmt::format("convert {} -colorspace Gray -depth 8 {}", (dir_ / "level.png").string(), grey.string())).status, 0);
  for (const double degrees : {3.0, -7.5}) {
    SCOPED_TRACE(degrees);
    const Shell im = run(fmt::format(
        "convert {} -virtual-pixel White -interpolate Bilinear -filter Point -distort SRT {} -depth 8 {}",
        grey.string(), degrees, turned.string()));
    ASSERT_EQ(im.status, 0) << im.out;
    const auto source = decode_image(read_file(grey));
    const auto theirs = decode_image(read_file(turned));
    ASSERT_TRUE(source && theirs);
    const GrayImage ours = rotate_clockwise(to_gray(*source), static_cast<float>(degrees));
    const GrayImage other = to_gray(*theirs);
    ASSERT_EQ(ours.width, other.width);
    ASSERT_EQ(ours.height, other.height);
    // Compared away from the border, where the two blend the outside in
    // slightly different ways.
    uint64_t total = 0, count = 0, far = 0;
    for (uint32_t y = 150; y + 150 < ours.height; ++y) {
      for (uint32_t x = 150; x + 150 < ours.width; ++x) {
        const int d = std::abs(int(ours.at(x, y)) - int(other.at(x, y)));
        total += d;
        far += d > 16 ? 1 : 0;
        ++count;
      }
    }
    const double mean = double(total) / double(count);
    EXPECT_LT(mean, 0.5);
    EXPECT_LT(double(far) / double(count), 0.002);
  }
}

}  // namespace
}  // namespace recognize::preprocess
