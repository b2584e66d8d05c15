// Tables and multimap tables over an in-memory store: inserts with the
// commit's checksum finalisation, and reading one key's value set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "zelk/multimap_table.h"
#include "zelk/table.h"
#include "zelk/table_tree_mut.h"
#include "zelk/tree_store/page_store/backend.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace {

using namespace zelk;

// Keeps the whole store in one growable byte vector, so the timings hold no disk cost. Reads have
// no bounds check of their own: offset plus the length of out must lie within the bytes already
// there.
class MemoryBackend : public StorageBackend {
 public:
  IoResult<uint64_t> len() override { return bytes_.size(); }
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) override {
    std::copy_n(bytes_.begin() + ptrdiff_t(offset), out.size(), out.begin());
    return {};
  }
  IoResult<void> set_len(uint64_t length) override {
    // Growing fills the new tail with zero bytes; shrinking drops everything past length.
    bytes_.resize(length);
    return {};
  }
  IoResult<void> sync_data() override { return {}; }
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    // A write past the end extends the store to exactly the end of the write. On an empty store,
    // 4096 bytes at offset 8192 give a length of 12288, with the gap before them zeroed.
    if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size());
    std::copy(data.begin(), data.end(), bytes_.begin() + ptrdiff_t(offset));
    return {};
  }
  IoResult<void> close() override { return {}; }
  std::string debug_string() const override { return "bench"; }

 private:
  std::vector<uint8_t> bytes_;
};

// One write transaction's table tree and its shared services.
struct Transaction : TableOwner {
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
  std::shared_ptr<SharedPageTracker> tracker = std::make_shared<SharedPageTracker>();
  // Must stay declared after freed and tracker: members are built in declaration order, and the
  // constructor passes both to this one.
  TableTreeMut tables;

  Transaction(std::shared_ptr<TransactionalMemory> m, std::optional<BtreeHeader> root)
      : mem(m), tables(root, nullptr, m, freed, tracker) {}
  // Only stages the table's root and entry count in the table tree; commit later flushes them.
  void close_table(std::string_view name, std::optional<BtreeHeader> root, uint64_t n) override {
    tables.stage_update_table_root(name, root, n);
  }
  // The flush has to come first because it yields the root that mem->commit records. A failure in
  // either step aborts the run.
  std::optional<BtreeHeader> commit(uint64_t id) {
    auto closed = tables.flush_and_close();
    if (!closed) std::abort();
    if (!mem->commit(closed->root, std::nullopt, id, false, TrimPolicy::Off)) std::abort();
    return closed->root;
  }
};

std::shared_ptr<TransactionalMemory> open_store() {
  auto opened = TransactionalMemory::create(std::make_unique<MemoryBackend>(), true, 4096,
                                            std::nullopt, 256 << 20);
  if (!opened) std::abort();
  (*opened)->clear_needs_recovery();
  return std::move(*opened);
}

// Ten keys, each with state.range(0) u64 values, then the commit.
void BM_MultimapInsertAndCommit(benchmark::State& state) {
  const uint64_t per_key = uint64_t(state.range(0));
  for (auto _ : state) {
    // Each iteration starts from an empty store, which is why commit id 1 can be used every time.
    // Building the store is part of the measured time.
    auto mem = open_store();
    Transaction txn(mem, std::nullopt);
    {
      auto opened = txn.tables.get_or_create_table<uint32_t, uint64_t>("m", TableKind::Multimap);
      MultimapTable<uint32_t, uint64_t> m("m", std::nullopt, 0, txn.freed, txn.tracker, mem, txn,
                                          nullptr);
      for (uint64_t v = 0; v < per_key; ++v) {
        for (uint32_t k = 0; k < 10; ++k) {
          // 1000003 is prime, so the values under a key stay distinct for any per_key up to that
          // number. They rise in steps of 7919 until v = 126 gives 997794, then v = 127 wraps to
          // 5710, so only the larger run inserts out of order.
          if (!m.insert(k, v * 7919 % 1000003)) std::abort();
        }
      }
    }
    benchmark::DoNotOptimize(txn.commit(1));
  }
  // The factor 10 must match the bound of the key loop: 2000 values per key count as 20000 items
  // per iteration.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(per_key) * 10);
}
BENCHMARK(BM_MultimapInsertAndCommit)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

// state.range(0) (u64, 100-byte value) pairs, then the commit.
void BM_TableInsertAndCommit(benchmark::State& state) {
  const uint64_t n = uint64_t(state.range(0));
  ByteString value(100, 7);
  for (auto _ : state) {
    auto mem = open_store();
    Transaction txn(mem, std::nullopt);
    {
      auto opened = txn.tables.get_or_create_table<uint64_t, Bytes>("t", TableKind::Normal);
      Table<uint64_t, Bytes> t("t", std::nullopt, txn.freed, txn.tracker, mem, txn, nullptr);
      for (uint64_t k = 0; k < n; ++k) {
        // The multiplier shares no factor with n * 4 = 40000, so the 10000 keys are distinct but
        // scattered: 0, 35761, 31522 and so on. The product is computed in 64 bits and does not
        // overflow here.
        if (!t.insert(k * 2654435761u % (n * 4), value)) std::abort();
      }
    }
    benchmark::DoNotOptimize(txn.commit(1));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_TableInsertAndCommit)->Arg(10000)->Unit(benchmark::kMillisecond);

// Reading every value of one committed key (inline set of 200, sub-tree of 20000).
void BM_MultimapReadValues(benchmark::State& state) {
  const uint64_t n = uint64_t(state.range(0));
  auto mem = open_store();
  std::optional<BtreeHeader> root;
  {
    Transaction txn(mem, std::nullopt);
    {
      auto opened = txn.tables.get_or_create_table<uint32_t, uint64_t>("m", TableKind::Multimap);
      MultimapTable<uint32_t, uint64_t> m("m", std::nullopt, 0, txn.freed, txn.tracker, mem, txn,
                                          nullptr);
      for (uint64_t v = 0; v < n; ++v) (void)m.insert(1, v);
      root = m.root();
    }
    txn.commit(1);
    auto record = txn.tables.get_table_untyped("m", TableKind::Multimap);
    // Takes the root from the table tree after the commit, replacing the one read from the open
    // table, so the reader below starts from what the tree now records.
    root = (*record)->table_root();
  }
  auto table = *ReadOnlyMultimapTable<uint32_t, uint64_t>::create(root, n, CacheHint::CommittedOnly,
                                                                  nullptr, mem);
  for (auto _ : state) {
    auto values = *table.get(1);
    // Summing makes the loop use every value; for n = 200 the values 0 to 199 give 19900.
    uint64_t sum = 0;
    while (auto v = *values.next()) sum += *v->value();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_MultimapReadValues)->Arg(200)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
