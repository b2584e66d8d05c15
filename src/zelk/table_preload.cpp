#include "zelk/table_preload.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "base/panic.h"
#include "zelk/multimap_pages.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

namespace {

// Pages closer than this are read together, gap included: reading a few
// unused pages costs less than another system call.
constexpr uint64_t kJoinGap = uint64_t(64) << 10;
// The largest joined read (a larger page is read alone). Each reading
// thread keeps one buffer of this size for the whole load.
constexpr uint64_t kReadLimit = uint64_t(1) << 20;
// A tree is never this deep; more levels mean pages that refer back up.
constexpr int kMaxLevels = 64;
// Threads reading and checking one level (the caller's included): reading
// from the file and hashing every page cost about as much as each other, so
// a few threads bring a warm file's walk close to a plain read of it.
constexpr unsigned kMaxThreads = 4;
// Below this many joined reads a level is read by the calling thread alone.
constexpr size_t kRunsPerThread = 32;

}  // namespace

// Loads the pages of the tables level by level. A level's pages are sorted
// by offset, grouped into joined reads, and the reads are shared out among a
// few threads; each page's outcome (passed or not, and the children it
// names) is recorded beside it, and the outcomes are then applied in file
// order by the calling thread alone, so the result never depends on timing.
class PreloadLoader {
 public:
  PreloadLoader(PreloadedTables& out, TransactionalMemory& mem) : out_(out), mem_(mem) {}

  void add_table(const InternalTableDefinition& table) {
    auto key = PreloadedTables::key_of(table);
    if (out_.index_.contains(key)) return;
    uint32_t t = uint32_t(out_.tables_.size());
    out_.index_.emplace(key, t);
    out_.tables_.push_back({});
    widths_.push_back({table.fixed_key_size(), table.fixed_value_size()});
    if (!table.table_root()) return;
    uint32_t node = uint32_t(out_.nodes_.size());
    auto role = table.kind() == TableKind::Multimap ? PreloadedTables::Role::Outer
                                                    : PreloadedTables::Role::Plain;
    out_.nodes_.push_back({table.table_root()->root.to_u64(), 0, 0, role, false});
    out_.tables_[t].root = node;
    enqueue(node, table.table_root()->root, table.table_root()->checksum, t);
  }

  void run() {
    // Write buffer pages would be read from there, not from the file.
    if (mem_.storage().write_buffer_bytes() != 0) {
      for (auto& table : out_.tables_) table.clean = false;
      return;
    }
    std::vector<Work> wave;
    for (int level = 0; level < kMaxLevels && !next_.empty(); ++level) {
      std::swap(wave, next_);
      next_.clear();
      read_level(wave);
    }
    for (const Work& w : next_) out_.tables_[w.table].clean = false;
  }

  void count(PreloadedTables& out) const {
    for (const Reader& r : readers_) {
      out.pages_loaded_ += r.pages;
      out.bytes_read_ += r.bytes;
    }
  }

 private:
  enum class Status : uint8_t { Skipped, Passed, Failed };
  // 48 bytes: a large file has hundreds of thousands of pages per level,
  // and every fresh page of memory costs a fault.
  struct Work {
    uint64_t offset;
    uint64_t sum_low;  // the expected checksum
    uint64_t sum_high;
    uint32_t node;
    uint32_t table;
    // The outcome, written by the thread that read the page: its children
    // are `count` entries of that thread's list from `first` on.
    uint32_t first = 0;
    uint16_t count = 0;
    uint8_t order;  // the page's order: its length is page_size << order
    uint8_t thread = 0;
    Status status = Status::Skipped;
    bool branch = false;

    Checksum expected() const { return (Checksum(sum_high) << 64) | sum_low; }
  };
  struct Widths {
    Width key;
    Width value;
  };
  struct Child {
    uint64_t page;
    uint64_t sum_low;
    uint64_t sum_high;
    Checksum checksum() const { return (Checksum(sum_high) << 64) | sum_low; }
  };
  // What one reading thread owns.
  struct Reader {
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;
    std::vector<Child> children;
    uint64_t pages = 0;
    uint64_t bytes = 0;
  };

  void enqueue(uint32_t node, PageNumber page, Checksum expected, uint32_t table) {
    auto extent = mem_.page_extent(page);
    if (!extent) {
      out_.tables_[table].clean = false;
      return;
    }
    Work w{};
    w.offset = extent->first;
    w.sum_low = uint64_t(expected);
    w.sum_high = uint64_t(expected >> 64);
    w.node = node;
    w.table = table;
    w.order = page.page_order();
    next_.push_back(w);
  }

  uint64_t length(const Work& w) const { return mem_.get_page_size() << w.order; }

  void read_level(std::vector<Work>& wave) {
    std::erase_if(wave, [&](const Work& w) { return !out_.tables_[w.table].clean; });
    std::sort(wave.begin(), wave.end(), [](const Work& a, const Work& b) {
      return a.offset != b.offset ? a.offset < b.offset : a.node < b.node;
    });
    runs_.clear();
    for (size_t i = 0; i < wave.size();) {
      const uint64_t start = wave[i].offset;
      uint64_t end = start + length(wave[i]);
      size_t j = i + 1;
      while (j < wave.size() && wave[j].offset <= end + kJoinGap &&
             std::max(end, wave[j].offset + length(wave[j])) - start <= kReadLimit) {
        end = std::max(end, wave[j].offset + length(wave[j]));
        ++j;
      }
      runs_.push_back({i, j});
      i = j;
    }

    unsigned threads = unsigned(std::min<size_t>(kMaxThreads, 1 + runs_.size() / kRunsPerThread));
    threads = std::min(threads, std::max(1u, std::thread::hardware_concurrency()));
    while (readers_.size() < threads) readers_.emplace_back();
    for (Reader& r : readers_) r.children.clear();
    std::atomic<size_t> next_run{0};
    auto work = [&](uint8_t id) {
      Reader& reader = readers_[id];
      for (size_t r = next_run.fetch_add(1); r < runs_.size(); r = next_run.fetch_add(1))
        read_run(wave, runs_[r].first, runs_[r].second, reader, id);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, uint8_t(t));
    work(0);
    for (auto& h : helpers) h.join();

    // One allocation each for what this level adds.
    size_t children = 0;
    for (const Work& w : wave)
      if (w.status == Status::Passed) children += w.count;
    next_.reserve(children);
    out_.nodes_.reserve(out_.nodes_.size() + children);
    for (Work& w : wave) apply(w);
  }

  void read_run(std::vector<Work>& wave, size_t i, size_t j, Reader& reader, uint8_t id) {
    const uint64_t start = wave[i].offset;
    uint64_t end = start;
    for (size_t k = i; k < j; ++k) end = std::max(end, wave[k].offset + length(wave[k]));
    if (reader.capacity < end - start) {
      reader.capacity = std::max<size_t>(end - start, kReadLimit);
      reader.buffer.reset(new uint8_t[reader.capacity]);
    }
    auto read = mem_.storage().read_ahead(start, std::span(reader.buffer.get(), end - start));
    reader.bytes += end - start;
    for (size_t k = i; k < j; ++k) {
      Work& w = wave[k];
      w.thread = id;
      if (!read) {
        w.status = Status::Failed;
        continue;
      }
      ByteView page(reader.buffer.get() + (w.offset - start), length(w));
      w.status = examine(w, page, reader) ? Status::Passed : Status::Failed;
    }
  }

  // The checks the walks make on this page (a superset of them), and the
  // children it names. False when any fails. Reads only what no other
  // thread changes during a level.
  bool examine(Work& w, ByteView bytes, Reader& reader) const {
    using Role = PreloadedTables::Role;
    const Role role = out_.nodes_[w.node].role;
    const PageNumber number = PageNumber::from_u64(out_.nodes_[w.node].page);
    const Widths& table = widths_[w.table];
    Width key_width = role == Role::Sub ? table.value : table.key;
    Width value_width = role == Role::Sub ? Width(0) : role == Role::Outer ? std::nullopt : table.value;
    if (bytes.size() < 4) return false;
    ++reader.pages;
    w.first = uint32_t(reader.children.size());
    if (bytes[0] == LEAF) {
      auto sum = leaf_checksum(bytes, number, key_width, value_width);
      if (!sum || *sum != w.expected()) return false;
      if (role != Role::Outer) return true;
      auto subtrees = parse_subtree_roots(bytes, number, key_width);
      if (!subtrees) return false;
      if (subtrees->size() > 0xffff) return false;
      for (const BtreeHeader& header : *subtrees)
        reader.children.push_back({header.root.to_u64(), uint64_t(header.checksum),
                                   uint64_t(header.checksum >> 64)});
      w.count = uint16_t(subtrees->size());
      return true;
    }
    if (bytes[0] != BRANCH) return false;
    auto sum = branch_checksum(bytes, number, key_width);
    if (!sum || *sum != w.expected()) return false;
    if (!check_branch(bytes, number, key_width)) return false;
    if (role == Role::Outer && !parse_subtree_roots(bytes, number, key_width)) return false;
    BranchAccessor branch(bytes, key_width);
    const size_t children = branch.count_children();  // at most 65536
    if (children > 0xffff) return false;
    for (size_t i = 0; i < children; ++i) {
      auto child = branch.child_page(i);
      auto checksum = branch.child_checksum(i);
      if (!child || !checksum) return false;
      reader.children.push_back({child->to_u64(), uint64_t(*checksum), uint64_t(*checksum >> 64)});
    }
    w.branch = true;
    w.count = uint16_t(children);
    return true;
  }

  // Records a page's outcome and queues its children (sub-tree roots of a
  // multimap leaf take the Sub role).
  void apply(const Work& w) {
    using Role = PreloadedTables::Role;
    if (w.status == Status::Failed) out_.tables_[w.table].clean = false;
    if (w.status != Status::Passed || !out_.tables_[w.table].clean) return;
    const Role role = w.branch ? out_.nodes_[w.node].role : Role::Sub;
    const uint32_t first = uint32_t(out_.nodes_.size());
    const Reader& reader = readers_[w.thread];
    for (uint32_t i = 0; i < w.count; ++i)
      out_.nodes_.push_back({reader.children[w.first + i].page, 0, 0, role, false});
    PreloadedTables::Node& node = out_.nodes_[w.node];
    node.branch = w.branch;
    node.first = first;
    node.count = w.count;
    for (uint32_t i = 0; i < w.count; ++i) {
      const Child& c = reader.children[w.first + i];
      enqueue(first + i, PageNumber::from_u64(c.page), c.checksum(), w.table);
    }
  }

  PreloadedTables& out_;
  TransactionalMemory& mem_;
  std::vector<Widths> widths_;
  std::vector<Work> next_;
  std::vector<std::pair<size_t, size_t>> runs_;
  std::deque<Reader> readers_;
};

PreloadedTables::Key PreloadedTables::key_of(const InternalTableDefinition& table) {
  const auto& root = table.table_root();
  return Key(table.kind() == TableKind::Multimap, root ? root->root.to_u64() : ~uint64_t(0),
             root ? root->checksum : Checksum(0), table.fixed_key_size(), table.fixed_value_size());
}

PreloadedTables PreloadedTables::load(TransactionalMemory& mem,
                                      const std::vector<InternalTableDefinition>& tables) {
  PreloadedTables out;
  PreloadLoader loader(out, mem);
  for (const auto& table : tables) loader.add_table(table);
  loader.run();
  loader.count(out);
  return out;
}

bool PreloadedTables::clean(const InternalTableDefinition& table) const {
  auto it = index_.find(key_of(table));
  return it != index_.end() && tables_[it->second].clean;
}

StorageResult<void> PreloadedTables::visit(const InternalTableDefinition& table,
                                           const PageVisitor& visitor) const {
  auto it = index_.find(key_of(table));
  MAROLIN_ASSERT(it != index_.end() && tables_[it->second].clean);
  const Table& t = tables_[it->second];
  if (!t.root) return {};
  std::vector<PageNumber> path;
  return replay(*t.root, path, visitor);
}

// The page walk's order: a page, then (for a multimap leaf) its value
// sub-trees, each walked with a path of its own, then its child pages.
StorageResult<void> PreloadedTables::replay(uint32_t index, std::vector<PageNumber>& path,
                                            const PageVisitor& visitor) const {
  const Node& node = nodes_[index];
  path.push_back(PageNumber::from_u64(node.page));
  auto result = [&]() -> StorageResult<void> {
    TRY_VOID(visitor(path));
    if (node.role == Role::Outer && !node.branch) {
      for (uint32_t k = node.first; k < node.first + node.count; ++k) {
        std::vector<PageNumber> sub_path;
        TRY_VOID(replay(k, sub_path, visitor));
      }
      return {};
    }
    if (node.branch) {
      for (uint32_t k = node.first; k < node.first + node.count; ++k) TRY_VOID(replay(k, path, visitor));
    }
    return {};
  }();
  path.pop_back();
  return result;
}

}  // namespace zelk
