// The import's in-memory position map: Zobrist key -> position id for every
// position of the database. It holds tens of millions of entries (about 77
// million after a million generated games, twice that after two million),
// so it is the one part of an import's memory that grows with the
// database, and every byte per entry counts.
//
// The keys are kept sorted, not hashed: the key space is cut by its top 12
// bits into 4,096 chunks, each an array of entries in key order, and each
// chunk by the next 8 bits into 256 buckets whose starts the chunk notes.
// An entry stores only the low 48 bits of its key (the top 16 follow from
// its chunk and bucket) and its id: 10 bytes, with no empty slots and no
// load factor, and nothing is ever copied whole to grow. Zobrist keys are
// uniformly spread, so a key's place in its bucket is guessed from its bits
// and found within a cache line or two of the guess.
//
// A chunk's entries live in a mapping of their own with room to grow into;
// only pages that hold entries are ever touched, so the room costs address
// space, not memory. A batch's new keys (sorted) are merged into every
// chunk at once, each chunk from its end backwards in place.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tbb/parallel_for.h>

namespace store {

class PositionMap {
 public:
  explicit PositionMap(size_t expected = 0) : chunks_(kChunks) { reserve(expected); }
  ~PositionMap() { release(); }
  PositionMap(const PositionMap&) = delete;
  PositionMap& operator=(const PositionMap&) = delete;

  std::optional<uint32_t> find(uint64_t zobrist) const {
    const Chunk& c = chunks_[chunk_of(zobrist)];
    const size_t b = bucket_of(zobrist);
    const size_t lo = c.begin[b], hi = c.begin[b + 1];
    if (lo == hi) return std::nullopt;
    const uint64_t want = zobrist & kLowMask;
    size_t i = guess(zobrist, lo, hi);
    if (low(c.entries[i]) < want) {
      while (++i < hi && low(c.entries[i]) < want) {
      }
    } else {
      while (i > lo && low(c.entries[i - 1]) >= want) --i;
    }
    if (i < hi && low(c.entries[i]) == want) return id(c.entries[i]);
    return std::nullopt;
  }

  // Starts bringing the entries near the key's guessed place into the
  // cache, so that a find() for it a little later does not wait on memory.
  void prefetch(uint64_t zobrist) const {
    const Chunk& c = chunks_[chunk_of(zobrist)];
    const size_t b = bucket_of(zobrist);
    const size_t lo = c.begin[b], hi = c.begin[b + 1];
    if (lo != hi) __builtin_prefetch(&c.entries[guess(zobrist, lo, hi)]);
  }

  // Adds the key when absent; gives the id the key now has and whether it
  // was added. One entry at a time costs a move of the rest of its chunk:
  // many keys go in through add_sorted() or a PartFiller.
  std::pair<uint32_t, bool> insert(uint64_t zobrist, uint32_t id) {
    if (auto known = find(zobrist)) return {*known, false};
    Chunk& c = chunks_[chunk_of(zobrist)];
    const size_t b = bucket_of(zobrist);
    make_room(c, size_t{c.size} + 1);
    const uint64_t want = zobrist & kLowMask;
    size_t i = c.begin[b];
    while (i < c.begin[b + 1] && low(c.entries[i]) < want) ++i;
    std::memmove(&c.entries[i + 1], &c.entries[i], (c.size - i) * sizeof(Entry));
    c.entries[i] = make_entry(zobrist, id);
    for (size_t k = b + 1; k <= kBuckets; ++k) ++c.begin[k];
    ++c.size;
    ++size_;
    return {id, true};
  }

  // Adds keys sorted ascending, none of them in the map yet and none twice
  // (a batch's new pairs): every chunk takes its share at once on the pool.
  void add_sorted(std::span<const std::pair<uint64_t, uint32_t>> pairs) {
    if (pairs.empty()) return;
    make_shared_mapping();
    std::vector<size_t> first(kChunks + 1);
    tbb::parallel_for(size_t{0}, kChunks + 1, [&](size_t c) {
      first[c] = c == kChunks ? pairs.size()
                              : static_cast<size_t>(std::lower_bound(pairs.begin(), pairs.end(), uint64_t{c} << 52,
                                                                     [](const auto& p, uint64_t k) { return p.first < k; }) -
                                                    pairs.begin());
    });
    tbb::parallel_for(size_t{0}, kChunks, [&](size_t c) {
      if (first[c] != first[c + 1]) merge_sorted(chunks_[c], pairs.subspan(first[c], first[c + 1] - first[c]));
    });
    size_ += pairs.size();
  }

  // Makes room for `n` entries in all: address space only, spread over the
  // chunks as uniform keys will spread.
  void reserve(size_t n) {
    expected_ = std::max(expected_, n);
    if (base_ == nullptr) return;
    const size_t per_chunk = n / kChunks + n / kChunks / 8 + 64;
    for (Chunk& c : chunks_) {
      if (c.entries != nullptr && c.capacity < per_chunk) grow(c, per_chunk);
    }
  }

  // Filling the map from several threads at once (loading it from the
  // `hash` table): the key space is cut into `parts` equal ranges, and each
  // thread inserts the keys of one range, in ascending order, through its
  // own PartFiller. A filler appends to the chunks that lie wholly in its
  // range and were empty when it first met them; any other key is kept
  // aside and inserted by merge(). Nothing else may use the map meanwhile.
  class PartFiller {
   public:
    void insert(uint64_t zobrist, uint32_t id) {
      const size_t c = chunk_of(zobrist);
      if (c < first_chunk_ || c >= end_chunk_ || (have_last_ && zobrist <= last_)) {
        aside_.push_back({zobrist, id});
        return;
      }
      if (c != open_chunk_) {
        close_open();
        if (map_->chunks_[c].size != 0) {
          aside_.push_back({zobrist, id});
          return;
        }
        open_chunk_ = c;
        open_bucket_ = 0;
      }
      Chunk& chunk = map_->chunks_[c];
      const size_t b = bucket_of(zobrist);
      // Buckets up to this key's start here (the ones passed over are empty).
      for (; open_bucket_ <= b; ++open_bucket_) chunk.begin[open_bucket_] = chunk.size;
      map_->make_room(chunk, size_t{chunk.size} + 1);
      chunk.entries[chunk.size++] = make_entry(zobrist, id);
      last_ = zobrist;
      have_last_ = true;
      ++added_;
    }

   private:
    friend class PositionMap;
    PartFiller(PositionMap* map, size_t first_chunk, size_t end_chunk)
        : map_(map), first_chunk_(first_chunk), end_chunk_(end_chunk) {}
    // Ends the chunk being appended to: the buckets after its last key are
    // empty.
    void close_open() {
      if (open_chunk_ == kNone) return;
      Chunk& chunk = map_->chunks_[open_chunk_];
      for (; open_bucket_ <= kBuckets; ++open_bucket_) chunk.begin[open_bucket_] = chunk.size;
      open_chunk_ = kNone;
    }
    static constexpr size_t kNone = SIZE_MAX;
    PositionMap* map_;
    size_t first_chunk_, end_chunk_;  // the chunks wholly inside the range
    size_t open_chunk_ = kNone;
    size_t open_bucket_ = 0;  // the next bucket whose start is not yet set
    uint64_t last_ = 0;
    bool have_last_ = false;
    size_t added_ = 0;
    std::vector<std::pair<uint64_t, uint32_t>> aside_;
  };
  // The first key of part `part` of `parts` (the end of the last part is
  // the end of the key space).
  static uint64_t part_start(size_t part, size_t parts) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(part) << 64) / parts);
  }
  PartFiller part_filler(size_t part, size_t parts) {
    make_shared_mapping();
    // The chunks whose keys all lie in [part_start(part), part_start(part + 1)).
    auto chunk_at_or_after = [](uint64_t key) {
      const size_t c = chunk_of(key);
      return (key & ((uint64_t{1} << 52) - 1)) == 0 ? c : c + 1;
    };
    const size_t first = chunk_at_or_after(part_start(part, parts));
    const size_t end = part + 1 == parts ? kChunks : chunk_of(part_start(part + 1, parts));
    return PartFiller(this, first, std::max(first, end));
  }
  // Adds what a filler put in and kept aside; one filler at a time.
  void merge(PartFiller& filler) {
    filler.close_open();
    size_ += filler.added_;
    filler.added_ = 0;
    for (const auto& [zobrist, id] : filler.aside_) insert(zobrist, id);
    filler.aside_.clear();
  }

  size_t size() const { return size_; }
  // The memory the map occupies: the pages its entries are on, and the
  // chunks' bucket starts.
  size_t memory() const {
    size_t bytes = chunks_.size() * sizeof(Chunk);
    for (const Chunk& c : chunks_) bytes += round_to_pages(size_t{c.size} * sizeof(Entry));
    return bytes;
  }

 private:
  static constexpr int kChunkBits = 12;
  static constexpr int kBucketBits = 8;
  static constexpr size_t kChunks = size_t{1} << kChunkBits;
  static constexpr size_t kBuckets = size_t{1} << kBucketBits;
  static constexpr uint64_t kLowMask = (uint64_t{1} << 48) - 1;
  // The bits below the bucket's, spread evenly over the bucket.
  static constexpr int kInBucketBits = 64 - kChunkBits - kBucketBits;

  // The low 48 bits of the key and the id, in five 16-bit words.
  struct Entry {
    uint16_t w[5];
  };
  static_assert(sizeof(Entry) == 10);  // make_shared_mapping() counts on it
  static uint64_t low(const Entry& e) { return uint64_t{e.w[0]} | uint64_t{e.w[1]} << 16 | uint64_t{e.w[2]} << 32; }
  static uint32_t id(const Entry& e) { return uint32_t{e.w[3]} | uint32_t{e.w[4]} << 16; }
  static Entry make_entry(uint64_t key, uint32_t id) {
    return {{static_cast<uint16_t>(key), static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key >> 32),
             static_cast<uint16_t>(id), static_cast<uint16_t>(id >> 16)}};
  }

  struct Chunk {
    Entry* entries = nullptr;  // a mapping of `capacity` entries
    uint32_t size = 0;
    uint32_t capacity = 0;
    bool own = false;  // moved out of the shared mapping into one of its own
    // begin[b]: the first entry of bucket b; begin[kBuckets] is `size`.
    std::array<uint32_t, kBuckets + 1> begin{};
  };

  static size_t chunk_of(uint64_t key) { return static_cast<size_t>(key >> (64 - kChunkBits)); }
  static size_t bucket_of(uint64_t key) { return static_cast<size_t>(key >> kInBucketBits) & (kBuckets - 1); }
  // Where in [lo, hi) a key would sit if its bucket's keys were spread
  // exactly evenly.
  static size_t guess(uint64_t key, size_t lo, size_t hi) {
    const uint64_t within = (key & ((uint64_t{1} << kInBucketBits) - 1)) >> (kInBucketBits - 32);
    return lo + static_cast<size_t>((within * (hi - lo)) >> 32);
  }

  static size_t page_bytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
  }
  static size_t round_to_pages(size_t bytes) { return (bytes + page_bytes() - 1) / page_bytes() * page_bytes(); }

  // The chunks start side by side in one mapping, `stride_` entries apart,
  // made when the first entry arrives with room for twice the expected
  // entries (at least 64 Ki entries a chunk): room that holds no entry yet
  // costs address space only. A chunk that outgrows its place is moved out
  // into a mapping of its own (pages are moved, not copied), which then
  // doubles as it must. One mapping rather than 4,096 keeps changes of the
  // address space rare: each makes the system interrupt every core the
  // process runs on.
  void grow(Chunk& c, size_t n) {
    if (c.entries == nullptr) {
      make_shared_mapping();
      c.entries = base_ + (&c - chunks_.data()) * stride_;
      c.capacity = static_cast<uint32_t>(std::min<size_t>(stride_, UINT32_MAX));
      if (n <= c.capacity) return;
    }
    size_t capacity = std::min<size_t>(std::max(n, size_t{c.capacity} * 2), UINT32_MAX);
    if (capacity < n) throw std::bad_alloc();
    const size_t bytes = round_to_pages(capacity * sizeof(Entry));
    void* p = mremap(c.entries, round_to_pages(size_t{c.capacity} * sizeof(Entry)), bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    c.entries = static_cast<Entry*>(p);
    c.capacity = static_cast<uint32_t>(std::min<size_t>(bytes / sizeof(Entry), UINT32_MAX));
    c.own = true;
  }
  // Made before chunks are filled side by side, never by them.
  void make_shared_mapping() {
    if (base_ != nullptr) return;
    // Each chunk starts on a page, so that it can be moved out alone.
    const size_t step = page_bytes() / 2;  // entries on whole pages (10 bytes each)
    stride_ = (std::max<size_t>(kMinStride, expected_ * 2 / kChunks) + step - 1) / step * step;
    base_ = map(stride_ * sizeof(Entry) * kChunks);
  }
  static Entry* map(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Huge pages would fill whole 2 MiB with a chunk's few entries.
    madvise(p, bytes, MADV_NOHUGEPAGE);
    return static_cast<Entry*>(p);
  }
  void make_room(Chunk& c, size_t n) {
    if (n > c.capacity) grow(c, n);
  }
  // A chunk moved out of the shared mapping leaves a hole in it that the
  // system may hand to anyone's next mapping, so the shared mapping is
  // unmapped only in the runs of places still ours.
  void release() {
    for (Chunk& c : chunks_) {
      if (c.own) munmap(c.entries, round_to_pages(size_t{c.capacity} * sizeof(Entry)));
    }
    if (base_ == nullptr) return;
    const size_t place = stride_ * sizeof(Entry);
    for (size_t first = 0; first < kChunks;) {
      if (chunks_[first].own) {
        ++first;
        continue;
      }
      size_t end = first + 1;
      while (end < kChunks && !chunks_[end].own) ++end;
      munmap(reinterpret_cast<char*>(base_) + first * place, (end - first) * place);
      first = end;
    }
  }

  // Merges sorted new keys of one chunk into it, bucket by bucket from the
  // back: every entry moves only towards the end, into room no entry still
  // to be read occupies.
  void merge_sorted(Chunk& c, std::span<const std::pair<uint64_t, uint32_t>> pairs) {
    make_room(c, size_t{c.size} + pairs.size());
    std::array<uint32_t, kBuckets + 1> begin_after;
    std::array<uint32_t, kBuckets + 1> pairs_begin;  // the first pair of each bucket
    {
      size_t p = 0;
      for (size_t b = 0; b <= kBuckets; ++b) {
        while (p < pairs.size() && bucket_of(pairs[p].first) < b) ++p;
        pairs_begin[b] = static_cast<uint32_t>(p);
        begin_after[b] = c.begin[b] + static_cast<uint32_t>(p);
      }
    }
    for (size_t b = kBuckets; b-- > 0;) {
      size_t out = begin_after[b + 1];
      size_t old = c.begin[b + 1];
      size_t added = pairs_begin[b + 1];
      const size_t old_lo = c.begin[b], added_lo = pairs_begin[b];
      if (added == added_lo) {
        // Nothing new here: the bucket only moves.
        if (out != old) std::memmove(&c.entries[out - (old - old_lo)], &c.entries[old_lo], (old - old_lo) * sizeof(Entry));
        continue;
      }
      while (added > added_lo) {
        const auto& [key, id] = pairs[added - 1];
        if (old > old_lo && low(c.entries[old - 1]) > (key & kLowMask)) {
          c.entries[--out] = c.entries[--old];
        } else {
          assert(old == old_lo || low(c.entries[old - 1]) != (key & kLowMask));
          c.entries[--out] = make_entry(key, id);
          --added;
        }
      }
      // What is left of the old entries is already in front; move it up.
      if (out != old) std::memmove(&c.entries[out - (old - old_lo)], &c.entries[old_lo], (old - old_lo) * sizeof(Entry));
    }
    c.begin = begin_after;
    c.size += static_cast<uint32_t>(pairs.size());
  }

  static constexpr size_t kMinStride = size_t{1} << 16;

  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  size_t expected_ = 0;     // entries reserve() was asked for
  Entry* base_ = nullptr;   // the shared mapping
  size_t stride_ = 0;       // entries between chunks in it
};

}  // namespace store
