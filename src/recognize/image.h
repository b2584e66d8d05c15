// Raster images for the score-sheet reader and the operations it needs of
// them: decoding a photograph (the format told by its first bytes), grey
// conversion, resizing with a triangle filter, rotation about the centre,
// Otsu's threshold and PNG encoding. Decoding is stb's; the rest is ours,
// so that what the grid search sees is exact. The PNG encoder is ours on
// zlib, tuned for cells of photographs (png.cpp).
// Pixels are 8 bits per channel, rows from the top, no padding. Every
// function works on its own inputs only and may run on several threads at
// once (stb keeps its failure text per thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace recognize::preprocess {

// An 8-bit grey image.
struct GrayImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height values

  GrayImage() = default;
  GrayImage(uint32_t w, uint32_t h, uint8_t fill = 0)
      : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}

  uint8_t at(uint32_t x, uint32_t y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  uint8_t& at(uint32_t x, uint32_t y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
  bool empty() const { return width == 0 || height == 0; }
  friend bool operator==(const GrayImage&, const GrayImage&) = default;
};

// Channels of a decoded image.
enum class PixelFormat : uint8_t { Gray = 1, GrayAlpha = 2, Rgb = 3, Rgba = 4 };

// A decoded image of any of the formats above.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::Gray;
  std::vector<uint8_t> pixels;  // width * height * channels values
};

// Decoding refuses anything larger: a small file may claim a huge size in
// its header, and a photograph of a score sheet is never this large.
inline constexpr uint32_t kMaxImageSide = 16384;
inline constexpr uint64_t kMaxImagePixels = 64'000'000;
inline constexpr std::size_t kMaxEncodedBytes = std::size_t{64} << 20;

// The image the bytes encode (PNG, JPEG, BMP, GIF's first frame, TGA, PSD,
// PNM, PIC), or none when they do not decode or exceed the limits above.
// The size is read from the header before any pixel memory is taken.
std::optional<Image> decode_image(std::span<const uint8_t> bytes);

// Grey values by the Rec. 601 luma weights; a transparent pixel counts as
// the white paper behind it.
GrayImage to_gray(const Image& image);

// decode_image followed by to_gray, without keeping a copy of the decoded
// colour pixels (a 12-megapixel photograph holds 36 MB of them).
std::optional<GrayImage> decode_gray(std::span<const uint8_t> bytes);

// The image scaled to width x height with a triangle (linear) filter that
// widens with the reduction, edges clamped.
GrayImage resize_triangle(const GrayImage& image, uint32_t width, uint32_t height);

// The image turned clockwise by `degrees` (negative: anticlockwise) about
// its centre (width / 2, height / 2), keeping its size. Each pixel takes
// the bilinear value at its source point, pixel centres lying at half-pixel
// offsets; a source point off the image gives white (255).
GrayImage rotate_clockwise(const GrayImage& image, float degrees);

// Otsu's threshold: the level t maximising the between-class variance of
// the values at most t against the values above it; the lowest such level
// when several tie, and 0 when no level separates two classes.
uint8_t otsu_level(const GrayImage& image);

// The image as an 8-bit greyscale PNG, each row with the filter of the
// smallest absolute sum, compressed by zlib's run-length strategy; none for
// an empty image, one too large for a PNG chunk, or when zlib cannot get
// its memory.
std::optional<std::vector<uint8_t>> encode_png(const GrayImage& image);

// The zlib stream that encode_png puts into its image data, compressed the
// same way; none for data beyond zlib's 32-bit counts or when zlib cannot
// get its memory.
std::optional<std::vector<uint8_t>> zlib_stream(std::span<const uint8_t> data);

}  // namespace recognize::preprocess
