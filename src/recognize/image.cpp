#include "recognize/image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <stb_image.h>

namespace recognize::preprocess {
namespace {

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

bool within_limits(int w, int h) {
  return w > 0 && h > 0 && static_cast<uint32_t>(w) <= kMaxImageSide && static_cast<uint32_t>(h) <= kMaxImageSide &&
         static_cast<uint64_t>(w) * static_cast<uint64_t>(h) <= kMaxImagePixels;
}

// A grey value seen through its opacity against white paper.
uint8_t over_white(uint32_t grey, uint32_t alpha) { return static_cast<uint8_t>((grey * alpha + 255 * (255 - alpha) + 127) / 255); }

// Rec. 601 luma in 16-bit fixed point (the weights of JPEG's colour model).
uint8_t luma(uint32_t r, uint32_t g, uint32_t b) { return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16); }

// The input pixels that make one output pixel along one axis, with their
// normalised weights.
struct Taps {
  std::vector<uint32_t> index;
  std::vector<float> weights;
};

// Triangle filter taps for scaling `in` pixels to `out`. Pixel centres sit
// at half-pixel offsets; when shrinking, the triangle widens to cover every
// input pixel under the output pixel. Pixels beyond an edge repeat the edge.
// (stb's resizer asserts, and so aborts, for some size ratios, 640 to 500
// among them: photographs come in every size, so the filter is our own.)
std::vector<Taps> triangle_taps(uint32_t in, uint32_t out) {
  const double scale = static_cast<double>(out) / in;
  const double radius = scale < 1.0 ? 1.0 / scale : 1.0;
  std::vector<Taps> taps(out);
  for (uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) / scale;  // in input coordinates
    const int64_t first = static_cast<int64_t>(std::floor(centre - radius - 0.5));
    const int64_t last = static_cast<int64_t>(std::ceil(centre + radius - 0.5));
    double total = 0;
    Taps& t = taps[i];
    for (int64_t j = first; j <= last; ++j) {
      const double w = 1.0 - std::fabs(j + 0.5 - centre) / radius;
      if (w <= 0) continue;
      t.index.push_back(static_cast<uint32_t>(std::clamp<int64_t>(j, 0, in - 1)));
      t.weights.push_back(static_cast<float>(w));
      total += w;
    }
    for (float& w : t.weights) w = static_cast<float>(w / total);
  }
  return taps;
}

// The decoder's own buffer with the image's size and channels.
struct Decoded {
  std::unique_ptr<stbi_uc, StbFree> data;
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
};

std::optional<Decoded> decode(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxEncodedBytes) return std::nullopt;
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &channels) || !within_limits(w, h)) return std::nullopt;
  Decoded d;
  d.data.reset(stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 0));
  if (!d.data || !within_limits(w, h) || channels < 1 || channels > 4) return std::nullopt;
  d.width = static_cast<uint32_t>(w);
  d.height = static_cast<uint32_t>(h);
  d.channels = channels;
  return d;
}

GrayImage gray_of(uint32_t width, uint32_t height, PixelFormat format, const uint8_t* in) {
  GrayImage out(width, height);
  const std::size_t n = out.pixels.size();
  uint8_t* o = out.pixels.data();
  switch (format) {
    case PixelFormat::Gray:
      std::copy(in, in + n, o);
      break;
    case PixelFormat::GrayAlpha:
      for (std::size_t i = 0; i < n; ++i) o[i] = over_white(in[2 * i], in[2 * i + 1]);
      break;
    case PixelFormat::Rgb:
      for (std::size_t i = 0; i < n; ++i) o[i] = luma(in[3 * i], in[3 * i + 1], in[3 * i + 2]);
      break;
    case PixelFormat::Rgba:
      for (std::size_t i = 0; i < n; ++i)
        o[i] = over_white(luma(in[4 * i], in[4 * i + 1], in[4 * i + 2]), in[4 * i + 3]);
      break;
  }
  return out;
}

}  // namespace

std::optional<Image> decode_image(std::span<const uint8_t> bytes) {
  std::optional<Decoded> d = decode(bytes);
  if (!d) return std::nullopt;
  Image out;
  out.width = d->width;
  out.height = d->height;
  out.format = static_cast<PixelFormat>(d->channels);
  const std::size_t n = static_cast<std::size_t>(d->width) * d->height * static_cast<std::size_t>(d->channels);
  out.pixels.assign(d->data.get(), d->data.get() + n);
  return out;
}

std::optional<GrayImage> decode_gray(std::span<const uint8_t> bytes) {
  std::optional<Decoded> d = decode(bytes);
  if (!d) return std::nullopt;
  return gray_of(d->width, d->height, static_cast<PixelFormat>(d->channels), d->data.get());
}

GrayImage to_gray(const Image& image) { return gray_of(image.width, image.height, image.format, image.pixels.data()); }

GrayImage resize_triangle(const GrayImage& image, uint32_t width, uint32_t height) {
  GrayImage out(width, height, 255);
  if (image.empty() || width == 0 || height == 0) return out;
  const std::vector<Taps> across = triangle_taps(image.width, width);
  const std::vector<Taps> down = triangle_taps(image.height, height);
  // Rows first into floats, then columns; each output pixel is a weighted
  // sum whose weights add up to one, so no value leaves 0..255.
  std::vector<float> rows(static_cast<std::size_t>(image.height) * width);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* in = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    float* o = rows.data() + static_cast<std::size_t>(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
      const Taps& t = across[x];
      float sum = 0;
      for (std::size_t k = 0; k < t.weights.size(); ++k) sum += t.weights[k] * in[t.index[k]];
      o[x] = sum;
    }
  }
  for (uint32_t y = 0; y < height; ++y) {
    const Taps& t = down[y];
    uint8_t* o = out.pixels.data() + static_cast<std::size_t>(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
      float sum = 0;
      for (std::size_t k = 0; k < t.weights.size(); ++k)
        sum += t.weights[k] * rows[static_cast<std::size_t>(t.index[k]) * width + x];
      o[x] = static_cast<uint8_t>(std::lround(std::clamp(sum, 0.0f, 255.0f)));
    }
  }
  return out;
}

GrayImage rotate_clockwise(const GrayImage& image, float degrees) {
  const uint32_t w = image.width, h = image.height;
  GrayImage out(w, h, 255);
  if (image.empty()) return out;
  const double theta = static_cast<double>(degrees) * std::numbers::pi / 180.0;
  const double c = std::cos(theta), s = std::sin(theta);
  const double cx = w * 0.5, cy = h * 0.5;
  // Source points in 32.32 fixed point: stepping along a row adds the same
  // increment to every pixel, and over the widest image the increments'
  // rounding drifts by less than a millionth of a pixel.
  constexpr double kOne = 4294967296.0;
  const int64_t du = std::llround(c * kOne), dv = std::llround(-s * kOne);
  const int64_t u_end = static_cast<int64_t>(w) << 32, v_end = static_cast<int64_t>(h) << 32;
  constexpr int64_t kHalf = int64_t{1} << 31;
  const uint8_t* src = image.pixels.data();
  for (uint32_t y = 0; y < h; ++y) {
    // The source point of the row's first pixel centre, turned back about
    // the centre.
    const double dy = y + 0.5 - cy, dx = 0.5 - cx;
    int64_t u = std::llround((cx + c * dx + s * dy) * kOne);
    int64_t v = std::llround((cy - s * dx + c * dy) * kOne);
    uint8_t* row = out.pixels.data() + static_cast<std::size_t>(y) * w;
    for (uint32_t x = 0; x < w; ++x, u += du, v += dv) {
      if (u < 0 || u >= u_end || v < 0 || v >= v_end) continue;
      // Pixel centres lie at half-pixel offsets; points within half a
      // pixel of the border take the edge pixels.
      const int64_t fx = u - kHalf, fy = v - kHalf;
      const int64_t x0 = fx >> 32, y0 = fy >> 32;
      const uint64_t tx = static_cast<uint64_t>(fx >> 16) & 0xFFFF, ty = static_cast<uint64_t>(fy >> 16) & 0xFFFF;
      const uint32_t xa = x0 < 0 ? 0 : static_cast<uint32_t>(x0);
      const uint32_t ya = y0 < 0 ? 0 : static_cast<uint32_t>(y0);
      const uint32_t xb = x0 + 1 >= static_cast<int64_t>(w) ? w - 1 : static_cast<uint32_t>(x0 + 1);
      const uint32_t yb = y0 + 1 >= static_cast<int64_t>(h) ? h - 1 : static_cast<uint32_t>(y0 + 1);
      const uint8_t* ra = src + static_cast<std::size_t>(ya) * w;
      const uint8_t* rb = src + static_cast<std::size_t>(yb) * w;
      const uint64_t top = ra[xa] * (65536 - tx) + ra[xb] * tx;
      const uint64_t bottom = rb[xa] * (65536 - tx) + rb[xb] * tx;
      row[x] = static_cast<uint8_t>((top * (65536 - ty) + bottom * ty + (uint64_t{1} << 31)) >> 32);
    }
  }
  return out;
}

uint8_t otsu_level(const GrayImage& image) {
  std::array<uint64_t, 256> hist{};
  for (uint8_t p : image.pixels) ++hist[p];
  uint64_t total = 0;
  double sum = 0;
  for (int i = 0; i < 256; ++i) {
    total += hist[i];
    sum += static_cast<double>(i) * static_cast<double>(hist[i]);
  }
  uint8_t best = 0;
  double best_variance = 0;
  uint64_t below = 0;  // pixels at or under the level
  double below_sum = 0;
  for (int t = 0; t < 256; ++t) {
    below += hist[t];
    below_sum += static_cast<double>(t) * static_cast<double>(hist[t]);
    const uint64_t above = total - below;
    if (below == 0 || above == 0) continue;
    const double wb = static_cast<double>(below), wf = static_cast<double>(above);
    const double diff = below_sum / wb - (sum - below_sum) / wf;
    const double variance = wb * wf * diff * diff;
    if (variance > best_variance) {
      best_variance = variance;
      best = static_cast<uint8_t>(t);
    }
  }
  return best;
}

}  // namespace recognize::preprocess
