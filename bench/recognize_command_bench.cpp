// The score-sheet recognition's own work against a recognition server on
// this computer that answers at once (a cpp-httplib fake that knows the
// game): the guided mode on a 12-megapixel photograph with a 120-ply
// reading in refine-all mode beside its decoding and segmentation alone and
// beside the very requests it sent, replayed bare (the difference is the
// command's own work); the re-read loop over the sheet's cells beside its
// requests replayed, per re-read; the loop without a sheet beside the same
// number of bare requests; and an 8 MB photograph posted by our client
// beside curl --data-binary posting the same body. The photograph is the
// JPEG named by MAROLIN_SHEET_JPEG (bench/segment_vs_imagemagick.sh draws
// one; its sheet has cells for 100 of the 120 plies, so 20 re-reads send
// the whole photograph). The guided run, the re-read loop and their bare
// requests also give the CPU time of the whole process (the fake, the
// client and the runtime's workers), whose difference shows the command's
// own work even on a busy machine, where the wall times wander.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "recognize/client.h"
#include "recognize/game_json.h"
#include "recognize/preprocess.h"
#include "recognize/rereads.h"
#include "recognize/scoresheet.h"
#include "rules/fen.h"
#include "rules/san.h"
#include "runtime/runtime.h"

namespace {

using nlohmann::json;
namespace rec = recognize::client;

const recognize::preprocess::SegmentParams kParams{1, 8.0f, 0.5f, 0.4f, 3, 500};

// A 120-ply game: at each ply the legal move at a fixed pseudo-random index.
std::vector<std::string> game_sans() {
  std::vector<std::string> sans;
  rules::Chess pos = rules::Chess::default_position();
  uint32_t seed = 12345;
  while (sans.size() < 120) {
    const rules::MoveList legal = pos.legal_moves();
    if (legal.size() == 0) break;
    seed = seed * 1103515245u + 12345u;
    const rules::Move m = legal[(seed >> 16) % legal.size()];
    sans.push_back(rules::move_to_san(pos, m));
    pos.play_unchecked(m);
  }
  return sans;
}

struct Fake {
  Fake() {
    sans = game_sans();
    json rows = json::array();
    for (std::size_t i = 0; i < sans.size(); i += 2)
      rows.push_back({{"move_number", i / 2 + 1}, {"white", sans[i]}, {"black", i + 1 < sans.size() ? json(sans[i + 1]) : json()}});
    sheet = json{{"rows", rows}}.dump();
    server.Post("/recognize", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(sheet, "application/json");
    });
    server.Post("/recognize/ply", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Only the context is read: the image before it may be megabytes of
      // Base64 that a server answering at once has no time to parse.
      const std::size_t at = req.body.rfind("\"context\":");
      const json c = json::parse(std::string_view(req.body).substr(at + 10, req.body.size() - at - 11));
      const std::size_t ply = (c["move_number"].get<std::size_t>() - 1) * 2 + (c["side"] == "black");
      res.set_content(json{{"candidates", {{{"san", sans.at(ply)}, {"confidence", 0.95}}}}}.dump(), "application/json");
    });
    server.Post("/empty/recognize", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"rows":[]})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~Fake() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The requests that arrive between start_recording and take_recorded.
  struct Recorded {
    std::string path;
    std::string body;
  };
  void start_recording() {
    std::lock_guard lock(mutex);
    recorded.clear();
    recording = true;
  }
  std::vector<Recorded> take_recorded() {
    std::lock_guard lock(mutex);
    recording = false;
    return std::move(recorded);
  }
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    if (recording) recorded.push_back({req.path, req.body});
  }

  std::vector<std::string> sans;
  std::string sheet;
  std::mutex mutex;
  bool recording = false;
  std::vector<Recorded> recorded;
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

Fake& fake() {
  static Fake f;
  return f;
}

const std::string& photograph_base64() {
  static const std::string text = [] {
    const char* path = std::getenv("MAROLIN_SHEET_JPEG");
    if (path == nullptr) return std::string();
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.empty() ? std::string() : rec::base64_encode(bytes);
  }();
  return text;
}

bool have_photograph(benchmark::State& state) {
  if (!photograph_base64().empty()) return true;
  state.SkipWithError("set MAROLIN_SHEET_JPEG to a photograph (bench/segment_vs_imagemagick.sh makes one)");
  return false;
}

runtime::Runtime& rt() {
  static runtime::Runtime r(2);
  return r;
}

// The guided command's work: decode, segment, the whole sheet, every ply
// re-read once, the game and its JSON.
runtime::Task<std::string> guided(const std::string& image, const std::string& base) {
  std::optional<recognize::preprocess::Sheet> sheet;
  if (auto bytes = rec::base64_decode(image)) sheet = recognize::preprocess::segment_bytes(*bytes, kParams);
  const std::string mime = "image/jpeg";
  const std::optional<std::string> key;
  // Named: g++ 12 destroys an aggregate made inside a co_await twice.
  const net::HttpClient http;
  auto answer = co_await rec::whole_sheet_recognize(http, base, key, image, mime);
  if (!answer) std::abort();
  const std::vector<recognize::CellReading> first = answer->to_cells();
  std::vector<recognize::CellReading> working = first;
  rec::RereadSource source;
  source.sheet = sheet ? &*sheet : nullptr;
  source.image_base64 = image;
  source.mime_type = mime;
  source.base_url = base;
  source.refine_all = true;
  auto looped = co_await rec::reread_loop(working, first, source, http);
  if (!looped) std::abort();
  co_return recognize::game_to_json(recognize::scoresheet::Game::from_readings(working, {}));
}

void BM_GuidedRefineAll(benchmark::State& state) {
  if (!have_photograph(state)) return;
  const std::string base = fake().url();
  for (auto _ : state) benchmark::DoNotOptimize(rt().block_on(guided(photograph_base64(), base)));
  state.SetLabel(std::to_string(fake().sans.size()) + " plies");
}
BENCHMARK(BM_GuidedRefineAll)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);

// Sends recorded requests again, one after the other, with the settings of
// the recognition's own requests: what the requests alone cost.
void replay(const std::vector<Fake::Recorded>& requests) {
  const rec::Client client = rec::recognize_http_client({});
  for (const Fake::Recorded& r : requests) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = fake().url() + r.path;
    request.headers.emplace_back("content-type", "application/json");
    request.body = r.body;
    auto answer = net::send(client.http, request);
    if (!answer || answer->status != 200) std::abort();
  }
}

// The requests of one guided recognition, replayed bare: the guided time
// less this is the command's own work.
void BM_GuidedRequestsAlone(benchmark::State& state) {
  if (!have_photograph(state)) return;
  fake().start_recording();
  rt().block_on(guided(photograph_base64(), fake().url()));
  const std::vector<Fake::Recorded> requests = fake().take_recorded();
  std::size_t bytes = 0;
  for (const auto& r : requests) bytes += r.body.size();
  for (auto _ : state) replay(requests);
  state.counters["requests"] = static_cast<double>(requests.size());
  state.counters["MB sent"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_GuidedRequestsAlone)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);

void BM_DecodeAndSegment(benchmark::State& state) {
  if (!have_photograph(state)) return;
  for (auto _ : state) {
    auto bytes = rec::base64_decode(photograph_base64());
    benchmark::DoNotOptimize(recognize::preprocess::segment_bytes(*bytes, kParams));
  }
}
BENCHMARK(BM_DecodeAndSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The re-read loop over the photograph's sheet, every ply once (a cell's
// PNG where the sheet has the cell, else the whole photograph), and its
// requests replayed bare: the difference per re-read is the loop's own work
// (the cell's PNG, the body, the replays of the readings).
struct SheetLoop {
  std::optional<recognize::preprocess::Sheet> sheet;
  std::vector<recognize::CellReading> first;
  rec::RereadSource source;
  std::vector<Fake::Recorded> requests;
};

const SheetLoop& sheet_loop() {
  static const SheetLoop loop = [] {
    SheetLoop l;
    l.sheet = recognize::preprocess::segment_bytes(*rec::base64_decode(photograph_base64()), kParams);
    if (!l.sheet) std::abort();
    const std::string base = fake().url(), mime = "image/jpeg";
    const std::optional<std::string> key;
    l.first = rt().block_on(rec::whole_sheet_recognize({}, base, key, photograph_base64(), mime))->to_cells();
    l.source.image_base64 = photograph_base64();
    l.source.mime_type = mime;
    l.source.base_url = base;
    l.source.refine_all = true;
    l.source.sheet = &*l.sheet;
    fake().start_recording();
    std::vector<recognize::CellReading> working = l.first;
    if (!rt().block_on(rec::reread_loop(working, l.first, l.source, {}))) std::abort();
    l.requests = fake().take_recorded();
    return l;
  }();
  return loop;
}

void BM_RereadLoopOverSheet(benchmark::State& state) {
  if (!have_photograph(state)) return;
  const SheetLoop& l = sheet_loop();
  for (auto _ : state) {
    std::vector<recognize::CellReading> working = l.first;
    if (!rt().block_on(rec::reread_loop(working, l.first, l.source, {}))) std::abort();
  }
  state.counters["rereads"] = static_cast<double>(l.requests.size());
}
BENCHMARK(BM_RereadLoopOverSheet)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);

void BM_RereadRequestsAlone(benchmark::State& state) {
  if (!have_photograph(state)) return;
  const SheetLoop& l = sheet_loop();
  for (auto _ : state) replay(l.requests);
  state.counters["requests"] = static_cast<double>(l.requests.size());
}
BENCHMARK(BM_RereadRequestsAlone)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(5);

// The loop without a sheet (every re-read sends a small photograph), and
// the same number of bare requests: the difference is the loop's own work.
void BM_RereadLoopOnly(benchmark::State& state) {
  const std::string base = fake().url(), image = "aW1hZ2U=", mime = "image/jpeg";
  const std::optional<std::string> key;
  auto answer = rt().block_on(rec::whole_sheet_recognize({}, base, key, image, mime));
  const std::vector<recognize::CellReading> first = answer->to_cells();
  rec::RereadSource source;
  source.image_base64 = image;
  source.mime_type = mime;
  source.base_url = base;
  source.refine_all = true;
  for (auto _ : state) {
    std::vector<recognize::CellReading> working = first;
    auto ok = rt().block_on(rec::reread_loop(working, first, source, {}));
    if (!ok) std::abort();
  }
  state.counters["rereads"] = static_cast<double>(first.size());
}
BENCHMARK(BM_RereadLoopOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRequests(benchmark::State& state) {
  const std::size_t n = fake().sans.size();
  net::HttpRequest request;
  request.method = "POST";
  request.url = fake().url() + "/recognize/ply";
  request.headers.emplace_back("content-type", "application/json");
  recognize::RecognizePlyRequest ply;
  ply.image_base64 = "aW1hZ2U=";
  ply.mime_type = "image/jpeg";
  ply.context.move_number = 1;
  ply.context.fen = std::string(rules::kStartFen);
  request.body = ply.to_json();
  for (auto _ : state)
    for (std::size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(net::send({}, request));
  state.counters["requests"] = static_cast<double>(n);
}
BENCHMARK(BM_BareRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

// An 8 MB photograph (Base64 text of 6 MB of bytes) posted whole.
const std::string& eight_mb() {
  static const std::string text = [] {
    std::vector<uint8_t> bytes(6u << 20);
    uint32_t x = 1;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return rec::base64_encode(bytes);
  }();
  return text;
}

void BM_Post8MB(benchmark::State& state) {
  const std::string base = fake().url() + "/empty", mime = "image/jpeg";
  const std::optional<std::string> key;
  for (auto _ : state) {
    auto answer = rt().block_on(rec::whole_sheet_recognize({}, base, key, eight_mb(), mime));
    if (!answer) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(eight_mb().size()));
}
BENCHMARK(BM_Post8MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// curl posting the same JSON body from a file (process start included).
void BM_Post8MBCurl(benchmark::State& state) {
  const std::string file = "/tmp/marolin-recognize-8mb.json";
  {
    std::ofstream out(file, std::ios::binary);
    out << R"({"image_base64":")" << eight_mb() << R"(","mime_type":"image/jpeg"})";
  }
  const std::string command = "curl -s -o /dev/null -H 'content-type: application/json' --data-binary @" + file + " " +
                              fake().url() + "/empty/recognize";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) std::abort();
  std::remove(file.c_str());
}
BENCHMARK(BM_Post8MBCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
BENCHMARK_MAIN();
