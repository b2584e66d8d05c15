// Costs of starting a program with piped standard streams and dropping it:
// - StartAndDrop: start /bin/cat, then kill and reap it with its handle;
// - StartEchoDrop: the same with one line said to it and read back, so the
//   program has surely run;
// - StartAndDropOnFourThreads: four threads starting and dropping at once
//   (the measured figure is per start).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "runtime/child_process.h"
#include "runtime/runtime.h"

namespace {

namespace asio = boost::asio;

runtime::Runtime& rt() {
  static runtime::Runtime r;
  return r;
}

runtime::Child start() {
  auto child = runtime::start_child(rt().executor(), "/bin/cat", {});
  if (!child) throw std::runtime_error(child.error().message());
  return *std::move(child);
}

void StartAndDrop(benchmark::State& state) {
  runtime::ignore_sigpipe();
  for (auto _ : state) {
    auto child = start();
    benchmark::DoNotOptimize(child.process.pid());
  }
}

void StartEchoDrop(benchmark::State& state) {
  runtime::ignore_sigpipe();
  for (auto _ : state) {
    auto child = start();
    auto echoed = rt().block_on([&]() -> runtime::Task<std::size_t> {
      co_await asio::async_write(child.in, asio::buffer(std::string("ping\n")), asio::use_awaitable);
      std::string buf;
      co_return co_await asio::async_read_until(child.out, asio::dynamic_buffer(buf), '\n', asio::use_awaitable);
    }());
    if (echoed != 5) throw std::runtime_error("no echo");
  }
}

void StartAndDropOnFourThreads(benchmark::State& state) {
  runtime::ignore_sigpipe();
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i) benchmark::DoNotOptimize(start().process.pid());
      });
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kEach);
}

}  // namespace

BENCHMARK(StartAndDrop)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(StartEchoDrop)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(StartAndDropOnFourThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
