#include "recognize/image.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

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

}  // namespace

std::optional<Image> decode_image(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxEncodedBytes) return std::nullopt;
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &channels) || !within_limits(w, h)) return std::nullopt;
  std::unique_ptr<stbi_uc, StbFree> data(stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 0));
  if (!data || !within_limits(w, h) || channels < 1 || channels > 4) return std::nullopt;
  Image out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.format = static_cast<PixelFormat>(channels);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(channels);
  out.pixels.assign(data.get(), data.get() + n);
  return out;
}

GrayImage to_gray(const Image& image) {
  GrayImage out(image.width, image.height);
  const std::size_t n = out.pixels.size();
  const uint8_t* in = image.pixels.data();
  uint8_t* o = out.pixels.data();
  switch (image.format) {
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
  const uint8_t* src = image.pixels.data();
  for (uint32_t y = 0; y < h; ++y) {
    // The source point of a destination pixel centre, turned back about the
    // centre; it moves by (c, -s) per pixel along the row.
    const double dy = y + 0.5 - cy;
    const double dx0 = 0.5 - cx;
    double u = cx + c * dx0 + s * dy;
    double v = cy - s * dx0 + c * dy;
    uint8_t* row = out.pixels.data() + static_cast<std::size_t>(y) * w;
    for (uint32_t x = 0; x < w; ++x, u += c, v -= s) {
      if (!(u >= 0.0 && u < w && v >= 0.0 && v < h)) continue;
      const double fx = u - 0.5, fy = v - 0.5;
      const double x0f = std::floor(fx), y0f = std::floor(fy);
      const double tx = fx - x0f, ty = fy - y0f;
      // Points within half a pixel of the border take the edge pixels.
      const int64_t x0 = static_cast<int64_t>(x0f), y0 = static_cast<int64_t>(y0f);
      const uint32_t xa = x0 < 0 ? 0 : static_cast<uint32_t>(x0);
      const uint32_t ya = y0 < 0 ? 0 : static_cast<uint32_t>(y0);
      const uint32_t xb = x0 + 1 >= static_cast<int64_t>(w) ? w - 1 : static_cast<uint32_t>(x0 + 1);
      const uint32_t yb = y0 + 1 >= static_cast<int64_t>(h) ? h - 1 : static_cast<uint32_t>(y0 + 1);
      const uint8_t* ra = src + static_cast<std::size_t>(ya) * w;
      const uint8_t* rb = src + static_cast<std::size_t>(yb) * w;
      const double top = ra[xa] + (ra[xb] - ra[xa]) * tx;
      const double bottom = rb[xa] + (rb[xb] - rb[xa]) * tx;
      const double value = top + (bottom - top) * ty;
      row[x] = static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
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

std::optional<std::vector<uint8_t>> encode_png(const GrayImage& image) {
  if (image.empty() || image.width > INT_MAX / 2 || image.height > INT_MAX / 2) return std::nullopt;
  std::vector<uint8_t> out;
  auto sink = [](void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    const auto* p = static_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), p, p + size);
  };
  const int ok = stbi_write_png_to_func(sink, &out, static_cast<int>(image.width), static_cast<int>(image.height), 1,
                                        image.pixels.data(), static_cast<int>(image.width));
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace recognize::preprocess
