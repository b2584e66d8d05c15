#include "zelk/table_preload.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <system_error>
#include <thread>

#include "base/panic.h"
#include "zelk/multimap_pages.h"
#include "zelk/tree_store/branch.h"
#include "zelk/tree_store/page_store/page_manager.h"

namespace zelk {

namespace {

// A tree is never this deep; more levels mean pages that refer back up.
constexpr int kMaxLevels = 64;
// Threads reading and checking one level (the caller's included): copying
// pages out of the file and hashing them cost about as much as each other,
// so a few threads bring a warm file's walk close to a plain read of it.
constexpr unsigned kMaxThreads = 4;
// Runs work(thread, begin, end) over [0, n) in chunks of `chunk` items,
// which up to kMaxThreads threads (the calling one included) claim one
// after another; a thread is only started for every `per_thread` chunks.
// Should a thread fail to start, the others take its share.
template <class F>
void in_parallel(size_t n, size_t chunk, size_t per_thread, F&& work) {
  const size_t chunks = (n + chunk - 1) / chunk;
  unsigned threads = unsigned(std::clamp<size_t>(chunks / per_thread, 1, kMaxThreads));
  threads = std::min(threads, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  auto body = [&](unsigned id) {
    for (size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1))
      work(id, c * chunk, std::min(n, (c + 1) * chunk));
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(body, t);
    } catch (const std::system_error&) {
      break;
    }
  }
  body(0);
  for (auto& h : helpers) h.join();
}

}  // namespace

// Loads the pages of the tables level by level. A level's pages are sorted
// by offset and grouped into joined reads, which a few threads share out;
// each page's outcome (passed or not, and the children it names) is
// recorded beside it. The calling thread then gives the children their
// places in file order, and the threads fill in the next level. Where
// anything lands never depends on timing, only on the file.
class PreloadLoader {
 public:
  PreloadLoader(PreloadedTables& out, TransactionalMemory& mem, PreloadReads reads)
      : out_(out), mem_(mem), reads_(reads) {}

  void add_table(const InternalTableDefinition& table) {
    auto key = PreloadedTables::key_of(table);
    if (out_.index_.contains(key)) return;
    uint16_t t = uint16_t(out_.tables_.size());
    if (out_.tables_.size() > 0xffff) return;  // not loaded: walked page by page
    out_.index_.emplace(key, t);
    out_.tables_.push_back({});
    widths_.push_back({table.fixed_key_size(), table.fixed_value_size()});
    if (!table.table_root()) return;
    auto role = table.kind() == TableKind::Multimap ? Role::Outer : Role::Plain;
    uint32_t node = uint32_t(out_.nodes_.size());
    out_.nodes_.push_back({table.table_root()->root.to_u64(), 0, 0, role, false});
    out_.tables_[t].root = node;
    auto extent = mem_.page_extent(table.table_root()->root);
    if (!extent) {
      out_.tables_[t].clean = false;
      return;
    }
    next_.push_back(work_for(table.table_root()->root, extent->first,
                             table.table_root()->checksum, node, t, role));
  }

  void run() {
    // Write buffer pages would be read from there, not from the file.
    if (mem_.storage().write_buffer_bytes() != 0) {
      for (auto& table : out_.tables_) table.clean = false;
      return;
    }
    std::vector<Work, UninitializedAllocator<Work>> wave;
    for (int level = 0; level < kMaxLevels && !next_.empty(); ++level) {
      std::swap(wave, next_);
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
  using Role = PreloadedTables::Role;
  enum class Status : uint8_t { Skipped, Passed, Failed };
  // One page to read. 48 bytes: a large file has hundreds of thousands of
  // pages on one level, and every fresh page of memory costs a fault.
  struct Work {
    uint64_t page;  // packed page number
    uint64_t offset;
    uint64_t sum_low;  // the checksum the parent recorded
    uint64_t sum_high;
    uint32_t node;
    uint16_t table;
    Role role;
    Status status;
    // The outcome, written by the thread that read the page: its children
    // are `count` entries of that thread's list from `first` on.
    uint32_t first;
    uint16_t count;
    uint8_t thread;
    bool branch;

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
  };
  // What one thread owns.
  struct Reader {
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;
    std::vector<Child> children;
    std::vector<uint16_t> unclean;  // tables with a child outside the file
    uint64_t pages = 0;
    uint64_t bytes = 0;
  };

  static Work work_for(PageNumber page, uint64_t offset, Checksum expected, uint32_t node,
                       uint16_t table, Role role) {
    return Work{page.to_u64(), offset, uint64_t(expected), uint64_t(expected >> 64), node, table,
                role,          Status::Skipped, 0, 0, 0, false};
  }

  uint64_t length(const Work& w) const {
    return uint64_t(mem_.get_page_size()) << PageNumber::from_u64(w.page).page_order();
  }

  using Works = std::vector<Work, UninitializedAllocator<Work>>;

  void read_level(Works& wave) {
    std::erase_if(wave, [&](const Work& w) { return !out_.tables_[w.table].clean; });
    std::sort(wave.begin(), wave.end(), [](const Work& a, const Work& b) {
      return a.offset != b.offset ? a.offset < b.offset : a.node < b.node;
    });
    runs_.clear();
    for (size_t i = 0; i < wave.size();) {
      const uint64_t start = wave[i].offset;
      uint64_t end = start + length(wave[i]);
      size_t j = i + 1;
      while (j < wave.size() && wave[j].offset <= end + reads_.join_gap &&
             std::max(end, wave[j].offset + length(wave[j])) - start <= reads_.limit) {
        end = std::max(end, wave[j].offset + length(wave[j]));
        ++j;
      }
      runs_.push_back({i, j});
      i = j;
    }

    // Read and check: the runs go to whichever thread is free.
    while (readers_.size() < kMaxThreads) readers_.emplace_back();
    for (Reader& r : readers_) r.children.clear();
    for (Reader& r : readers_) r.unclean.clear();
    in_parallel(runs_.size(), 1, 8, [&](unsigned id, size_t r, size_t) {
      read_run(wave, runs_[r].first, runs_[r].second, readers_[id], uint8_t(id));
    });

    // Places for the children, in file order of their parents.
    std::vector<uint32_t>& place = place_;
    place.resize(wave.size());
    const uint32_t base = uint32_t(out_.nodes_.size());
    uint32_t children = 0;
    for (size_t k = 0; k < wave.size(); ++k) {
      Work& w = wave[k];
      if (w.status == Status::Failed) out_.tables_[w.table].clean = false;
      place[k] = children;
      if (w.status != Status::Passed) continue;
      auto& node = out_.nodes_[w.node];
      node.branch = w.branch;
      node.first = base + children;
      node.count = w.count;
      children += w.count;
    }
    out_.nodes_.resize(size_t(base) + children);
    next_.resize(children);

    // The next level's pages (and their nodes), filled in by the threads.
    in_parallel(wave.size(), 256, 4, [&](unsigned id, size_t begin, size_t end) {
      Reader& reader = readers_[id];
      for (size_t k = begin; k < end; ++k) {
        const Work& w = wave[k];
        if (w.status != Status::Passed) continue;
        const Role role = w.branch ? w.role : Role::Sub;
        const std::vector<Child>& list = readers_[w.thread].children;
        for (uint32_t i = 0; i < w.count; ++i) {
          const Child& c = list[w.first + i];
          const uint32_t at = place[k] + i;
          PageNumber page = PageNumber::from_u64(c.page);
          out_.nodes_[base + at] = {c.page, 0, 0, role, false};
          auto extent = mem_.page_extent(page);
          if (!extent) reader.unclean.push_back(w.table);
          Work& next = next_[at];
          next = work_for(page, extent ? extent->first : 0,
                          (Checksum(c.sum_high) << 64) | c.sum_low, base + at, w.table, role);
          if (!extent) next.status = Status::Failed;
        }
      }
    });
    for (const Reader& r : readers_)
      for (uint16_t t : r.unclean) out_.tables_[t].clean = false;
  }

  void read_run(Works& wave, size_t i, size_t j, Reader& reader, uint8_t id) {
    const uint64_t start = wave[i].offset;
    uint64_t end = start;
    for (size_t k = i; k < j; ++k) end = std::max(end, wave[k].offset + length(wave[k]));
    if (reader.capacity < end - start) {
      // Each thread keeps one buffer of the read limit for the whole load.
      reader.capacity = std::max<size_t>(end - start, reads_.limit);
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
  // children it names. False when any fails.
  bool examine(Work& w, ByteView bytes, Reader& reader) const {
    const PageNumber number = PageNumber::from_u64(w.page);
    const Widths& table = widths_[w.table];
    const Role role = w.role;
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
      if (!subtrees || subtrees->size() > 0xffff) return false;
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
    const size_t children = branch.count_children();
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

  PreloadedTables& out_;
  TransactionalMemory& mem_;
  PreloadReads reads_;
  std::vector<Widths> widths_;
  std::vector<Work, UninitializedAllocator<Work>> next_;
  std::vector<std::pair<size_t, size_t>> runs_;
  std::vector<uint32_t> place_;
  std::deque<Reader> readers_;
};

PreloadedTables::Key PreloadedTables::key_of(const InternalTableDefinition& table) {
  const auto& root = table.table_root();
  return Key(table.kind() == TableKind::Multimap, root ? root->root.to_u64() : ~uint64_t(0),
             root ? root->checksum : Checksum(0), table.fixed_key_size(), table.fixed_value_size());
}

PreloadedTables PreloadedTables::load(TransactionalMemory& mem,
                                      const std::vector<InternalTableDefinition>& tables,
                                      PreloadReads reads) {
  PreloadedTables out;
  PreloadLoader loader(out, mem, reads);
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
