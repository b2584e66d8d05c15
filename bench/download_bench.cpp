// The database download from a loopback server: streaming the compressed
// artifact to its part file, then decompressing, hashing and writing it in
// one pass, with the process's peak memory. Driven by download_vs_zstd.sh,
// which compares the decoding pass with zstd and sha256sum on the same file.
//
//   download_bench make BYTES FILE        write BYTES of database-like data
//   download_bench run ARTIFACT SHA256 DIR [REPEATS]
//
// "run" serves ARTIFACT over plain HTTP on 127.0.0.1 (cpp-httplib), fetches
// it with the download code into DIR, decodes it REPEATS times (default 3,
// best time reported) and checks the digest.
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "net/download.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// 4 KiB pages that look roughly like a store file's: a random header, then
// records of names and tags from a small vocabulary with small numbers,
// then zero fill. zstd -3 packs it about 3 to 1.
int make(std::uint64_t bytes, const char* path) {
  static const char* words[] = {"Carlsen", "Nakamura", "Caruana", "Firouzja", "Ding", "Nepomniachtchi", "Giri",
                                "So", "Aronian", "Rapport", "Sicilian", "Ruy Lopez", "Queen's Gambit", "Caro-Kann",
                                "French", "Nimzo-Indian", "1-0", "0-1", "1/2-1/2", "2023.10.01", "Wijk aan Zee"};
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::uint64_t seed = 42;
  std::vector<unsigned char> page(4096);
  for (std::uint64_t done = 0; done < bytes; done += page.size()) {
    std::fill(page.begin(), page.end(), 0);
    size_t pos = 0;
    for (; pos < 16; ++pos) page[pos] = static_cast<unsigned char>(splitmix(seed));
    size_t fill_to = 2048 + splitmix(seed) % 1536;
    while (pos + 48 < fill_to) {
      std::uint64_t r = splitmix(seed);
      const char* w = words[r % std::size(words)];
      size_t n = std::strlen(w);
      std::memcpy(&page[pos], w, n);
      pos += n;
      for (int k = 0; k < 6; ++k) page[pos++] = static_cast<unsigned char>((r >> (8 * k)) & 0x3f);
    }
    size_t n = std::min<std::uint64_t>(page.size(), bytes - done);
    std::fwrite(page.data(), 1, n, f);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int run(const fs::path& artifact, const std::string& sha, const fs::path& dir, int repeats) {
  const std::uint64_t size = fs::file_size(artifact);
  int fd = ::open(artifact.c_str(), O_RDONLY);
  if (fd < 0) return 1;

  httplib::Server server;
  server.Get("/download/games.zelk.zst", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/zstd", [&](size_t offset, size_t length, httplib::DataSink& sink) {
      std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
      ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
      return n > 0 && sink.write(buf.data(), static_cast<size_t>(n));
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  fs::create_directories(dir);
  const fs::path part = dir / "chess.zelk.zst.part", incoming = dir / "chess.incoming";
  std::atomic<bool> cancel{false};
  std::uint64_t received = 0;
  auto t0 = Clock::now();
  auto got = net::download_artifact({}, fmt::format("http://127.0.0.1:{}/download/games.zelk.zst", port), size,
                                    part, cancel, {{}, [&](std::uint64_t r) { received = r; }});
  double download_s = seconds_since(t0);
  server.stop();
  listener.join();
  ::close(fd);
  if (!got || received != size) {
    std::fprintf(stderr, "download failed: %s\n", got ? "short" : got.error().c_str());
    return 1;
  }

  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    auto t1 = Clock::now();
    auto digest = net::decode_and_hash(part, incoming);
    double s = seconds_since(t1);
    if (!digest || *digest != sha) {
      std::fprintf(stderr, "decode failed: %s\n", digest ? "digest differs" : digest.error().c_str());
      return 1;
    }
    best = std::min(best, s);
  }
  const double mib = 1024.0 * 1024.0;
  const double out_mib = static_cast<double>(fs::file_size(incoming)) / mib;
  std::printf("artifact %.1f MiB, database %.1f MiB\n", static_cast<double>(size) / mib, out_mib);
  std::printf("download to part file: %.3f s (%.0f MiB/s compressed)\n", download_s,
              static_cast<double>(size) / mib / download_s);
  std::printf("decode+hash+write: %.3f s (%.0f MiB/s decompressed), best of %d\n", best, out_mib / best, repeats);
  std::printf("peak RSS: %.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
  fs::remove(part);
  fs::remove(incoming);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if (mode == "run" && (argc == 5 || argc == 6)) return run(argv[2], argv[3], argv[4], argc == 6 ? std::atoi(argv[5]) : 3);
  std::fprintf(stderr, "usage: download_bench make BYTES FILE | run ARTIFACT SHA256 DIR [REPEATS]\n");
  return 2;
}
