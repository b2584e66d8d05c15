/*
 * Finds the ruled grid of a score sheet by counting dark pixels along rows and columns, then cuts
 * out the cells that hold the moves. The entry points for encoded bytes and for images both
 * convert to gray and end in segment_gray. There the tilt is measured and removed first, because a
 * ruled line shows up as a high count only when it runs along one row or column. Lines become
 * bands, and bands become numbered cells for White and Black. Input that cannot be decoded or has
 * no fitting grid gives nullopt, not an error.
 */
#include "recognize/preprocess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/panic.h"

namespace recognize::preprocess {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// The test comes before the addition because an unsigned sum would wrap round to a small number.
uint32_t saturating_add(uint32_t a, uint32_t b) { return a > kU32Max - b ? kU32Max : a + b; }
uint32_t saturating_sub(uint32_t a, uint32_t b) { return a < b ? 0 : a - b; }

// A float truncated towards zero into the unsigned 32-bit range; NaN is 0.
uint32_t truncate_u32(float f) {
  // Written as a negated comparison so that NaN, which fails every comparison, leaves here
  // together with zero and negative values.
  if (!(f > 0.0f)) return 0;
  // The bound is 2^32 because a float cannot hold 2^32 - 1 exactly. Casting a value outside the
  // target range would be undefined behaviour.
  if (f >= 4294967296.0f) return kU32Max;
  return static_cast<uint32_t>(f);
}

// A float truncated towards zero into the signed 32-bit range; NaN is 0.
int32_t truncate_i32(float f) {
  if (std::isnan(f)) return 0;
  if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (f <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(f);
}

// The pixels of `image` inside the rectangle, clipped to the image.
GrayImage cut(const GrayImage& image, const CellRect& r) {
  // Clamping the corner first keeps the subtractions below from wrapping. In an image 100 wide, x
  // = 95 with width 10 gives 5 columns, and x = 120 gives none.
  const uint32_t left = std::min(r.x, image.width);
  const uint32_t top = std::min(r.y, image.height);
  const uint32_t width = std::min(r.width, image.width - left);
  const uint32_t height = std::min(r.height, image.height - top);
  GrayImage out(width, height);
  // A rectangle of no width has no pixels to copy, and memcpy must not be
  // handed the null data of the empty image.
  if (width == 0) return out;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * width,
                image.pixels.data() + static_cast<std::size_t>(top + y) * image.width + left, width);
  return out;
}

}  // namespace

// Counts the pixels of each row that are at or below `level`, that is, the dark ones.
std::vector<uint32_t> horizontal_profile(const GrayImage& image, uint8_t level) {
  std::vector<uint32_t> out(image.height, 0);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    uint32_t n = 0;
    for (uint32_t x = 0; x < image.width; ++x) n += row[x] <= level ? 1 : 0;
    out[y] = n;
  }
  return out;
}

std::vector<uint32_t> vertical_profile(const GrayImage& image, uint8_t level) {
  std::vector<uint32_t> out(image.width, 0);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    for (uint32_t x = 0; x < image.width; ++x) out[x] += row[x] <= level ? 1 : 0;
  }
  return out;
}

// Each unbroken run of counts at or above the threshold is one line, placed at the run's middle,
// rounded down. Counts 0, 9, 9, 9, 0 with threshold 5 give the single position 2, so a thick line
// is not reported three times.
std::vector<uint32_t> line_positions(std::span<const uint32_t> counts, uint32_t threshold) {
  std::vector<uint32_t> lines;
  std::size_t i = 0;
  while (i < counts.size()) {
    if (counts[i] < threshold) {
      ++i;
      continue;
    }
    const std::size_t first = i;
    while (i + 1 < counts.size() && counts[i + 1] >= threshold) ++i;
    lines.push_back(static_cast<uint32_t>((first + i) / 2));
    ++i;
  }
  return lines;
}

// Neighbouring lines enclose a band, so n lines give n - 1 bands, and fewer than two lines give
// none.
std::vector<std::pair<uint32_t, uint32_t>> bands(std::span<const uint32_t> lines) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (std::size_t i = 1; i < lines.size(); ++i) out.emplace_back(lines[i - 1], lines[i]);
  return out;
}

float find_tilt(const GrayImage& work, uint8_t level, float max_deskew, float deskew_step) {
  // A step of zero would try the same tilt some four billion times.
  MAROLIN_ASSERT(deskew_step > 0.0f);
  // Number of steps to each side of zero: a limit of 2 with a step of 0.5 gives 4, so nine tilts
  // are tried. The 64-bit type keeps the loop counter from overflowing at the saturated limit.
  const int64_t n = truncate_i32(max_deskew / deskew_step);
  const float w = static_cast<float>(work.width);
  float best_score = std::numeric_limits<float>::lowest();
  float best_tilt = 0.0f;
  for (int64_t k = -n; k <= n; ++k) {
    // Multiplying, rather than adding up steps, makes the middle tilt exactly 0, which the next
    // statement relies on to skip a rotation.
    const float a = static_cast<float>(k) * deskew_step;
    const std::vector<uint32_t> profile =
        horizontal_profile(a == 0.0f ? work : rotate_clockwise(work, a), level);
    // Squares reward lines that fall into few rows; the sum is kept in
    // 32-bit floats, in row order, so equal images score equally.
    float sum = 0.0f;
    // Ten dark pixels in one row score 100, but spread as five and five over two rows they score
    // only 50.
    for (uint32_t c : profile) sum += static_cast<float>(c) * static_cast<float>(c);
    const float score = sum / (w * w);
    // On equal scores the tilt tried first stays, which is the more negative one.
    if (score > best_score) {
      best_score = score;
      best_tilt = a;
    }
  }
  return best_tilt;
}

std::optional<Sheet> segment_bytes(std::span<const uint8_t> bytes, const SegmentParams& params) {
  std::optional<GrayImage> gray = decode_gray(bytes);
  if (!gray) return std::nullopt;
  return segment_gray(std::move(*gray), params);
}

std::optional<Sheet> segment(const Image& image, const SegmentParams& params) {
  return segment_gray(to_gray(image), params);
}

std::optional<Sheet> segment_gray(GrayImage gray, const SegmentParams& params) {
  // Copied now because `gray` may be moved from before the line thresholds need its size.
  const uint32_t W = gray.width, H = gray.height;

  // The tilt is measured on a reduced copy: the search rotates it once per
  // tilt tried, the full image at most once.
  float angle;
  {
    GrayImage reduced;
    const GrayImage* work = &gray;
    if (W > params.work_width) {
      // The product is formed in 64 bits, as height times working width can exceed 32. A sheet of
      // 3000 by 4000 reduced to width 1000 becomes 1333 high.
      const uint64_t scaled = static_cast<uint64_t>(H) * params.work_width / W;
      const uint32_t h = std::max<uint32_t>(1, static_cast<uint32_t>(std::min<uint64_t>(scaled, kU32Max)));
      reduced = resize_triangle(gray, params.work_width, h);
      work = &reduced;
    }
    angle = find_tilt(*work, otsu_level(*work), params.max_deskew, params.deskew_step);
  }
  // The angle is a whole multiple of the step, so this rotates for any tilt but zero. An untilted
  // image is moved, not copied.
  GrayImage straight = std::fabs(angle) >= params.deskew_step ? rotate_clockwise(gray, angle) : std::move(gray);

  const uint8_t level = otsu_level(straight);
  const std::vector<uint32_t> columns = vertical_profile(straight, level);
  const std::vector<uint32_t> rows = horizontal_profile(straight, level);
  // A vertical line is measured against the height and a horizontal one against the width: with H
  // = 2000 and a fraction of 0.5, a column needs 1000 dark pixels.
  const std::vector<uint32_t> xs = line_positions(columns, truncate_u32(static_cast<float>(H) * params.line_fraction));
  const std::vector<uint32_t> ys = line_positions(rows, truncate_u32(static_cast<float>(W) * params.line_fraction));
  const auto column_bands = bands(xs);
  const auto row_bands = bands(ys);
  // A group is three columns wide, so seven vertical lines make two groups while six lines are
  // refused. The size test is needed as well because zero is divisible by three.
  if (column_bands.size() < 3 || column_bands.size() % 3 != 0 || row_bands.size() < params.min_rows)
    return std::nullopt;

  Sheet sheet;
  sheet.rows = row_bands.size();
  sheet.groups = column_bands.size() / 3;
  sheet.angle = angle;
  sheet.cells.reserve(sheet.groups * sheet.rows * 2);
  const uint32_t margin = params.cell_margin;
  for (std::size_t g = 0; g < sheet.groups; ++g) {
    for (std::size_t r = 0; r < sheet.rows; ++r) {
      const auto [y0, y1] = row_bands[r];
      for (const Side side : {Side::White, Side::Black}) {
        // The first band of each group is skipped; White's moves are in the second and Black's in
        // the third.
        const auto [x0, x1] = column_bands[3 * g + (side == Side::White ? 1 : 2)];
        Cell cell;
        // Numbering runs down a group and continues in the next: with 20 rows, the top row of the
        // second group is move 21.
        cell.move_number = static_cast<uint32_t>(g * sheet.rows + r + 1);
        cell.side = side;
        CellRect& rect = cell.rect;
        // A band from 100 to 150 with margin 4 gives x = 104 and width 42, which keeps the ruled
        // lines out of the cell.
        rect.x = saturating_add(x0, margin);
        rect.y = saturating_add(y0, margin);
        // A band narrower than twice the margin still gives a one-pixel strip.
        rect.width = std::max(saturating_sub(x1, margin), saturating_add(rect.x, 1)) - rect.x;
        rect.height = std::max(saturating_sub(y1, margin), saturating_add(rect.y, 1)) - rect.y;
        cell.image = cut(straight, rect);
        sheet.cells.push_back(std::move(cell));
      }
    }
  }
  sheet.image = std::move(straight);
  return sheet;
}

std::optional<std::vector<uint8_t>> Sheet::cell_png(uint32_t move_number, Side side) const {
  for (const Cell& c : cells)
    if (c.move_number == move_number && c.side == side) return encode_png(c.image);
  return std::nullopt;
}

}  // namespace recognize::preprocess
