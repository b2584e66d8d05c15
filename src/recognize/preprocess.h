// Finding the grid of a photographed score sheet. The printed sheet has
// column groups of three columns (move number, White's move, Black's move)
// crossed by the ruled lines of the rows. The photograph is straightened by
// the tilt whose dark-pixel rows are most concentrated, ruling lines are
// found where a long enough share of a pixel column or row is dark, pairs of
// neighbouring lines make bands, and every move cell is cut out as a grey
// image of its own and numbered by move and side. A photograph without a
// usable grid gives no sheet: that is no error, the caller then works on the
// whole photograph. All coordinates are pixels of the full-resolution
// straightened image, x to the right and y down. Pure functions on their
// inputs; a Sheet is never changed after it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "recognize/image.h"
#include "recognize/records.h"

namespace recognize::preprocess {

// The settings of one segmentation; there are no defaults.
struct SegmentParams {
  std::size_t min_rows = 0;    // fewest row bands a sheet must have
  float max_deskew = 0;        // largest tilt tried each way, degrees
  float deskew_step = 0;       // spacing of the tilts tried, and the smallest tilt corrected; > 0
  float line_fraction = 0;     // share of the height (width) that a vertical (horizontal) line must darken
  uint32_t cell_margin = 0;    // pixels kept away from each ruling line
  uint32_t work_width = 0;     // width of the reduced copy the tilt is measured on
};

// A rectangle as computed, before clipping to the image.
struct CellRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const CellRect&, const CellRect&) = default;
};

// One move cell.
struct Cell {
  GrayImage image;  // the straightened image's grey values inside `rect`, clipped; may be empty
  CellRect rect;
  uint32_t move_number = 0;
  Side side = Side::White;  // White for a group's second column, Black for its third
};

struct Sheet {
  // Group by group from the left; within a group row by row from the top;
  // within a row White's cell before Black's.
  std::vector<Cell> cells;
  GrayImage image;          // the whole photograph in grey, straightened
  std::size_t rows = 0;     // row bands
  std::size_t groups = 0;   // column bands / 3
  float angle = 0;          // the tilt the search chose, also when too small to correct

  // The PNG of the first cell with that move number and side; none when no
  // cell has them or the encoder fails.
  std::optional<std::vector<uint8_t>> cell_png(uint32_t move_number, Side side) const;
};

// Decodes the bytes and segments the image; none when they do not decode
// (the decoder's reason is not kept) or no grid is found.
std::optional<Sheet> segment_bytes(std::span<const uint8_t> bytes, const SegmentParams& params);
std::optional<Sheet> segment(const Image& image, const SegmentParams& params);
// The same for an image already in grey.
std::optional<Sheet> segment_gray(GrayImage gray, const SegmentParams& params);

// Per pixel row, top first, the number of pixels at or below `level`.
std::vector<uint32_t> horizontal_profile(const GrayImage& image, uint8_t level);
// Per pixel column, left first, the number of pixels at or below `level`.
std::vector<uint32_t> vertical_profile(const GrayImage& image, uint8_t level);

// One line per maximal run of indices whose count is at least `threshold`,
// at the run's middle (first + last) / 2, ascending.
std::vector<uint32_t> line_positions(std::span<const uint32_t> counts, uint32_t threshold);

// Pairs of neighbouring line positions: (p0, p1), (p1, p2), ...
std::vector<std::pair<uint32_t, uint32_t>> bands(std::span<const uint32_t> lines);

// The tilt, in degrees, whose rotation of `work` concentrates the pixels at
// or below `level` into the fewest rows: tried from -n to +n steps with
// n = max_deskew / deskew_step, the first (most negative) of equal scores
// winning. A step that is not above zero is a caller's bug and panics.
float find_tilt(const GrayImage& work, uint8_t level, float max_deskew, float deskew_step);

}  // namespace recognize::preprocess
