// Segmenting a photographed score sheet on one thread: the decoder alone,
// decoding with our grey conversion, segment_bytes as a whole (decode,
// grey, tilt search, straightening, lines and cells), and the PNG of every
// cell, which each re-read of the guided mode sends, beside stb's PNG writer
// at its default settings on the same cells. The photograph is the JPEG
// named by MAROLIN_SHEET_JPEG; bench/segment_vs_imagemagick.sh draws a
// 12-megapixel one tilted 3 degrees and times ImageMagick on the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "recognize/preprocess.h"

namespace {

using namespace recognize::preprocess;

const SegmentParams kParams{1, 8.0f, 0.5f, 0.4f, 3, 500};

const std::vector<uint8_t>& photograph() {
  static const std::vector<uint8_t> bytes = [] {
    const char* path = std::getenv("MAROLIN_SHEET_JPEG");
    if (path == nullptr) return std::vector<uint8_t>();
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

bool have_photograph(benchmark::State& state) {
  if (!photograph().empty()) return true;
  state.SkipWithError("set MAROLIN_SHEET_JPEG to a photograph (bench/segment_vs_imagemagick.sh makes one)");
  return false;
}

// The decoder alone: what the platform's JPEG decoding costs.
void BM_DecodeOnly(benchmark::State& state) {
  if (!have_photograph(state)) return;
  const auto& bytes = photograph();
  for (auto _ : state) {
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 0);
    if (pixels == nullptr) std::abort();
    benchmark::DoNotOptimize(pixels);
    stbi_image_free(pixels);
  }
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding and our grey conversion, the first step of segment_bytes.
void BM_DecodeGray(benchmark::State& state) {
  if (!have_photograph(state)) return;
  for (auto _ : state) {
    auto gray = decode_gray(photograph());
    if (!gray) std::abort();
    benchmark::DoNotOptimize(gray);
  }
}
BENCHMARK(BM_DecodeGray)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SegmentBytes(benchmark::State& state) {
  if (!have_photograph(state)) return;
  std::string label;
  for (auto _ : state) {
    auto sheet = segment_bytes(photograph(), kParams);
    if (!sheet) std::abort();
    label = "angle " + std::to_string(sheet->angle) + ", " + std::to_string(sheet->rows) + " rows, " +
            std::to_string(sheet->groups) + " groups";
    benchmark::DoNotOptimize(sheet);
  }
  state.SetLabel(label);
}
BENCHMARK(BM_SegmentBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every cell's PNG, as the re-reads of a whole sheet ask for them: the time
// is per cell.
void BM_CellPng(benchmark::State& state) {
  if (!have_photograph(state)) return;
  const auto sheet = segment_bytes(photograph(), kParams);
  if (!sheet || sheet->cells.empty()) std::abort();
  std::size_t bytes = 0, pixels = 0;
  for (auto _ : state) {
    bytes = pixels = 0;
    for (const Cell& c : sheet->cells) {
      auto png = sheet->cell_png(c.move_number, c.side);
      if (!png) std::abort();
      bytes += png->size();
      pixels += c.image.pixels.size();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sheet->cells.size()));
  state.SetLabel(std::to_string(sheet->cells.size()) + " cells, " + std::to_string(pixels / sheet->cells.size()) +
                 " pixels and " + std::to_string(bytes / sheet->cells.size()) + " PNG bytes each");
}
BENCHMARK(BM_CellPng)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same cells through stb's writer (every filter tried per row, its own
// fixed-code deflate), the time per cell.
void BM_CellPngStbWriter(benchmark::State& state) {
  if (!have_photograph(state)) return;
  const auto sheet = segment_bytes(photograph(), kParams);
  if (!sheet || sheet->cells.empty()) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Cell& c : sheet->cells) {
      auto count = [](void* context, void*, int size) {
        *static_cast<std::size_t*>(context) += static_cast<std::size_t>(size);
      };
      if (stbi_write_png_to_func(count, &bytes, static_cast<int>(c.image.width), static_cast<int>(c.image.height), 1,
                                 c.image.pixels.data(), static_cast<int>(c.image.width)) == 0)
        std::abort();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sheet->cells.size()));
  state.SetLabel(std::to_string(bytes / sheet->cells.size()) + " PNG bytes each");
}
BENCHMARK(BM_CellPngStbWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
