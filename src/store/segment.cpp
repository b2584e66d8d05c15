/*
 * Reads, checks and writes sets of 32-bit ids in the portable Roaring format, where ids with the
 * same high 16 bits share a container that holds their low halves as an array, a bitset or runs.
 * Reading goes through walk, which checks and emits in one pass; decode_segment runs that check
 * before the library builds a Bitmap. For writing, serialize_ids groups the ids,
 * append_container_body picks the form of each group, and serialize_segment puts the headers and
 * offsets in front of the bodies.
 */
#include "store/internal/segment.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>
#include <roaring/roaring.h>

#include "base/le.h"

namespace store {
namespace {

// Compared as a whole word, since the count follows in its own word; kCookieRun fills just the low
// 16 bits, as the high 16 carry the count.
constexpr uint32_t kCookieNoRun = 12346;
constexpr uint32_t kCookieRun = 12347;
constexpr uint32_t kNoOffsetThreshold = 4;
// 4096 values take 2 * 4096 = 8192 bytes as an array, as much as a bitset, so above this an array
// would be the larger of the two.
constexpr uint32_t kMaxArrayCardinality = 4096;
constexpr size_t kBitsetBytes = 8192;

using Fail = std::unexpected<std::string>;

// Walks a portable bitmap, checking it, and hands every value to `emit`
// (high 16 bits from the container key) in ascending order.
template <class Emit>
base::Result<void, std::string> walk(std::span<const uint8_t> b, Emit&& emit) {
  size_t pos = 0;
  // pos cannot pass b.size(), because each advance follows a need() for that amount, so the
  // subtraction does not wrap.
  auto need = [&](size_t n) { return b.size() - pos >= n; };
  if (!need(4)) return Fail("segment shorter than its cookie");
  uint32_t cookie = base::load_u32(b.data());
  pos = 4;
  uint32_t n = 0;
  bool has_runs = false;
  std::vector<uint8_t> run_flags;
  if ((cookie & 0xFFFF) == kCookieRun) {
    has_runs = true;
    // Stored less one, so that 65536 containers fit in 16 bits; an empty bitmap has no form with
    // this cookie.
    n = (cookie >> 16) + 1;
    size_t flag_bytes = (n + 7) / 8;
    if (!need(flag_bytes)) return Fail("segment run flags cut short");
    run_flags.assign(b.begin() + pos, b.begin() + pos + flag_bytes);
    pos += flag_bytes;
  } else if (cookie == kCookieNoRun) {
    if (!need(4)) return Fail("segment container count cut short");
    n = base::load_u32(b.data() + pos);
    pos += 4;
    if (n > 65536) return Fail(fmt::format("segment has {} containers", n));
  } else {
    return Fail(fmt::format("segment cookie {:#x} unknown", cookie));
  }
  if (!need(size_t{n} * 4)) return Fail("segment container headers cut short");
  const size_t headers = pos;
  pos += size_t{n} * 4;
  bool has_offsets = !has_runs || n >= kNoOffsetThreshold;
  const size_t offsets = pos;
  if (has_offsets) {
    if (!need(size_t{n} * 4)) return Fail("segment offsets cut short");
    pos += size_t{n} * 4;
  }
  int32_t prev_key = -1;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t key = base::load_u16(b.data() + headers + 4 * i);
    // Also stored less one: 0 means one value and 65535 a full container, so no container can be
    // empty.
    uint32_t card = uint32_t{base::load_u16(b.data() + headers + 4 * i + 2)} + 1;
    if (static_cast<int32_t>(key) <= prev_key) return Fail("segment container keys not ascending");
    prev_key = static_cast<int32_t>(key);
    // Bodies lie end to end in key order, so an offset must equal the position the walk has
    // reached; gaps, overlaps and reordered bodies are refused.
    if (has_offsets && base::load_u32(b.data() + offsets + 4 * i) != pos) {
      return Fail("segment container offset does not match its place");
    }
    const uint32_t high = key << 16;
    bool is_run = has_runs && (run_flags[i / 8] >> (i % 8)) & 1;
    if (is_run) {
      if (!need(2)) return Fail("segment run container cut short");
      uint32_t runs = base::load_u16(b.data() + pos);
      pos += 2;
      if (!need(size_t{runs} * 4)) return Fail("segment run container cut short");
      uint64_t total = 0;
      int64_t prev_end = -1;
      for (uint32_t r = 0; r < runs; ++r) {
        uint32_t start = base::load_u16(b.data() + pos + 4 * r);
        uint32_t len = base::load_u16(b.data() + pos + 4 * r + 2);
        // Touching runs pass: after a run from 0 to 4 the next may start at 5, but not at 4. The
        // initial -1 lets the first run start at 0.
        if (static_cast<int64_t>(start) <= prev_end) return Fail("segment runs not ascending and disjoint");
        if (start + len > 0xFFFF) return Fail("segment run past the container end");
        prev_end = start + len;
        total += len + 1;
        // Values go out before the container's later checks, so a caller must drop what it
        // collected when walk fails, as segment_values does by returning the error.
        for (uint32_t v = start; v <= start + len; ++v) emit(high | v);
      }
      if (runs == 0 || total != card) return Fail("segment run container cardinality mismatch");
      pos += size_t{runs} * 4;
    } else if (card <= kMaxArrayCardinality) {
      if (!need(size_t{card} * 2)) return Fail("segment array container cut short");
      int32_t prev = -1;
      for (uint32_t k = 0; k < card; ++k) {
        int32_t v = base::load_u16(b.data() + pos + 2 * k);
        if (v <= prev) return Fail("segment array container not strictly ascending");
        prev = v;
        emit(high | static_cast<uint32_t>(v));
      }
      pos += size_t{card} * 2;
    } else {
      if (!need(kBitsetBytes)) return Fail("segment bitset container cut short");
      uint64_t count = 0;
      for (size_t w = 0; w < kBitsetBytes / 8; ++w) {
        uint64_t word = base::load_u64(b.data() + pos + 8 * w);
        count += std::popcount(word);
        while (word) {
          int bit = std::countr_zero(word);
          emit(high | static_cast<uint32_t>(w * 64 + bit));
          word &= word - 1;
        }
      }
      if (count != card) return Fail("segment bitset container cardinality mismatch");
      pos += kBitsetBytes;
    }
  }
  if (pos != b.size()) return Fail("segment has bytes after its last container");
  return {};
}

}  // namespace

Bitmap::Bitmap() : raw_(roaring_bitmap_create()) {}

// The source is left with null so that one bitmap has one owner and is freed once; the self check
// keeps a self-move from freeing the bitmap it should keep.
Bitmap& Bitmap::operator=(Bitmap&& o) noexcept {
  if (this != &o) {
    if (raw_) roaring_bitmap_free(raw_);
    raw_ = o.raw_;
    o.raw_ = nullptr;
  }
  return *this;
}

Bitmap::~Bitmap() {
  if (raw_) roaring_bitmap_free(raw_);
}

void Bitmap::add(uint32_t v) { roaring_bitmap_add(raw_, v); }
bool Bitmap::contains(uint32_t v) const { return roaring_bitmap_contains(raw_, v); }
uint64_t Bitmap::cardinality() const { return roaring_bitmap_get_cardinality(raw_); }

std::vector<uint32_t> Bitmap::values() const {
  std::vector<uint32_t> out(cardinality());
  roaring_bitmap_to_uint32_array(raw_, out.data());
  return out;
}

std::vector<uint8_t> Bitmap::serialize() const {
  std::vector<uint8_t> out(roaring_bitmap_portable_size_in_bytes(raw_));
  size_t written = roaring_bitmap_portable_serialize(raw_, reinterpret_cast<char*>(out.data()));
  out.resize(written);
  return out;
}

namespace {

// Bytes of a container's body as runs.
size_t run_body_bytes(size_t runs) { return 2 + 4 * runs; }
// Whether the library's run optimization turns a container into runs. It
// weighs an array as its values plus a 2-byte count (which the portable
// format does not write), so three consecutive values already become a run.
bool runs_win(size_t runs, size_t count) {
  // Two consecutive values stay an array, as 2 + 4 = 6 is not below 2 * 2 + 2 = 6; three give 6 <
  // 8. Against a bitset up to 2047 runs win (8190 < 8192), so a winning run count fits the 16 bits
  // RunWriter stores.
  const size_t plain = count <= kMaxArrayCardinality ? 2 * count + 2 : kBitsetBytes;
  return run_body_bytes(runs) < plain;
}

// Runs go in as (first value, length - 1) after their count.
struct RunWriter {
  std::vector<uint8_t>& out;
  size_t at;
  size_t written = 0;
  // Sizes the whole body at once, so add must be called exactly `runs` times. `at` is an offset
  // because the resize may move the buffer.
  RunWriter(std::vector<uint8_t>& o, size_t runs) : out(o), at(o.size()) {
    out.resize(at + run_body_bytes(runs));
    base::store_u16(out.data() + at, static_cast<uint16_t>(runs));
  }
  void add(uint32_t first, uint32_t last) {
    base::store_u16(out.data() + at + 2 + 4 * written, static_cast<uint16_t>(first));
    base::store_u16(out.data() + at + 4 + 4 * written, static_cast<uint16_t>(last - first));
    ++written;
  }
};

}  // namespace

// lows must be strictly ascending. The result tells whether the body is in runs, which the body
// itself does not show and SegmentContainer::run must carry.
bool append_container_body(std::vector<uint8_t>& out, std::span<const uint16_t> lows) {
  size_t runs = 1;
  // 3, 4, 5, 9 has one break and so 2 runs: 10 bytes against a weight of 10, which stays an array.
  // The sum is an int, so 65535 + 1 does not wrap to 0.
  for (size_t k = 1; k < lows.size(); ++k) runs += lows[k] != lows[k - 1] + 1;
  const size_t at = out.size();
  if (runs_win(runs, lows.size())) {
    RunWriter writer(out, runs);
    for (size_t k = 0; k < lows.size();) {
      size_t j = k + 1;
      while (j < lows.size() && lows[j] == lows[j - 1] + 1) ++j;
      writer.add(lows[k], lows[j - 1]);
      k = j;
    }
    return true;
  }
  if (lows.size() <= kMaxArrayCardinality) {
    out.resize(at + 2 * lows.size());
    for (size_t k = 0; k < lows.size(); ++k) base::store_u16(out.data() + at + 2 * k, lows[k]);
    return false;
  }
  std::vector<uint64_t> words(kBitsetBytes / 8);
  for (uint16_t v : lows) words[v >> 6] |= uint64_t{1} << (v & 63);
  out.resize(at + kBitsetBytes);
  for (size_t w = 0; w < words.size(); ++w) base::store_u64(out.data() + at + 8 * w, words[w]);
  return false;
}

// count must be the number of set bits: it takes part in choosing the form and sizes the array,
// which is then filled without a bounds check.
bool append_container_body(std::vector<uint8_t>& out, std::span<const uint64_t, kContainerWords> bits,
                           uint32_t count) {
  // A run starts at every set bit whose lower neighbour is clear.
  size_t runs = 0;
  // Bit 63 of the previous word, so that a run crossing a word border is counted once.
  uint64_t carry = 0;
  for (size_t w = 0; w < kContainerWords; ++w) {
    runs += static_cast<size_t>(std::popcount(bits[w] & ~((bits[w] << 1) | carry)));
    carry = bits[w] >> 63;
  }
  const size_t at = out.size();
  if (runs_win(runs, count)) {
    RunWriter writer(out, runs);
    size_t w = 0;
    uint64_t word = bits[0];
    // One run per round. For word 0b1110110 first is 1; filling the bits below gives 0b1110111,
    // whose three trailing ones make the last value 2; adding one carries through them and leaves
    // 0b1110000, where the run from 4 to 6 starts.
    while (true) {
      while (word == 0) {
        if (++w == kContainerWords) return true;
        word = bits[w];
      }
      const auto first = static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(word)));
      word |= word - 1;  // the bits below the run's start count as set
      // All ones means the run reaches into the next word. If that word begins with a clear bit,
      // countr_one is 0 and the run ends at w * 64 - 1, the previous word's last bit.
      while (word == ~uint64_t{0}) {
        if (++w == kContainerWords) {
          writer.add(first, 0xFFFF);
          return true;
        }
        word = bits[w];
      }
      writer.add(first, static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_one(word))) - 1);
      word &= word + 1;  // clears the run
    }
  }
  if (count <= kMaxArrayCardinality) {
    out.resize(at + 2 * size_t{count});
    uint8_t* p = out.data() + at;
    for (size_t w = 0; w < kContainerWords; ++w) {
      for (uint64_t word = bits[w]; word; word &= word - 1) {
        base::store_u16(p, static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
        p += 2;
      }
    }
    return false;
  }
  out.resize(at + kBitsetBytes);
  for (size_t w = 0; w < kContainerWords; ++w) base::store_u64(out.data() + at + 8 * w, bits[w]);
  return false;
}

std::vector<uint8_t> serialize_segment(std::span<const SegmentContainer> containers) {
  std::vector<uint8_t> out;
  serialize_segment(containers, out);
  return out;
}

// Containers must have strictly ascending `high` and a cardinality of 1 to 65536, or walk refuses
// the result. Their bodies must not lie in `out`, which is resized and written before they are
// copied.
void serialize_segment(std::span<const SegmentContainer> containers, std::vector<uint8_t>& out) {
  // Without runs: cookie and count, then a key and cardinality - 1 per
  // container, then each container's offset from the start, then the
  // bodies. With runs: the cookie holds the count, a bit per container
  // marks the run containers, and the offsets are left out below four
  // containers.
  const size_t n = containers.size();
  // False for an empty list, so n - 1 in the run cookie cannot wrap; an empty segment is 8 bytes,
  // the cookie and a zero count.
  const bool runs = std::ranges::any_of(containers, &SegmentContainer::run);
  const size_t flag_bytes = runs ? (n + 7) / 8 : 0;
  const bool offsets = !runs || n >= kNoOffsetThreshold;
  const size_t headers = runs ? 4 + flag_bytes : 8;
  size_t size = headers + 4 * n + (offsets ? 4 * n : 0);
  for (const SegmentContainer& c : containers) size += c.body.size();
  out.resize(size);
  if (runs) {
    // A reused `out` may hold old bytes. The other fields are stored whole, but the flags are set
    // with OR and need zeros first.
    std::fill_n(out.begin() + 4, flag_bytes, uint8_t{0});
    base::store_u32(out.data(), kCookieRun | static_cast<uint32_t>(n - 1) << 16);
    for (size_t i = 0; i < n; ++i) {
      if (containers[i].run) out[4 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  } else {
    base::store_u32(out.data(), kCookieNoRun);
    base::store_u32(out.data() + 4, static_cast<uint32_t>(n));
  }
  size_t pos = headers + 4 * n + (offsets ? 4 * n : 0);
  for (size_t i = 0; i < n; ++i) {
    const SegmentContainer& c = containers[i];
    base::store_u16(out.data() + headers + 4 * i, c.high);
    base::store_u16(out.data() + headers + 2 + 4 * i, static_cast<uint16_t>(c.cardinality - 1));
    if (offsets) base::store_u32(out.data() + headers + 4 * n + 4 * i, static_cast<uint32_t>(pos));
    std::copy(c.body.begin(), c.body.end(), out.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += c.body.size();
  }
}

// ids must be strictly ascending, or a key could appear twice. For 1, 2, 70000 the lows 1 and 2
// form a 4-byte array under key 0 and 4464 a 2-byte array under key 1; after 8 + 8 + 8 header
// bytes the bodies start at 24 and 28, for 30 bytes in all.
std::vector<uint8_t> serialize_ids(std::span<const uint32_t> ids) {
  struct Part {
    // Positions instead of spans, because `bodies` may move while it grows; the spans are made
    // after the last append.
    uint16_t high;
    uint32_t cardinality;
    size_t begin, end;  // of its body in `bodies`
    bool run;
  };
  std::vector<uint8_t> bodies;
  std::vector<Part> parts;
  std::vector<uint16_t> lows;
  for (size_t i = 0; i < ids.size();) {
    const uint32_t high = ids[i] >> 16;
    lows.clear();
    for (; i < ids.size() && ids[i] >> 16 == high; ++i) lows.push_back(static_cast<uint16_t>(ids[i]));
    const size_t begin = bodies.size();
    const bool run = append_container_body(bodies, lows);
    parts.push_back({static_cast<uint16_t>(high), static_cast<uint32_t>(lows.size()), begin, bodies.size(), run});
  }
  std::vector<SegmentContainer> containers;
  containers.reserve(parts.size());
  for (const Part& p : parts)
    containers.push_back({p.high, p.cardinality, {bodies.data() + p.begin, p.end - p.begin}, p.run});
  return serialize_segment(containers);
}

base::Result<void, std::string> validate_segment(std::span<const uint8_t> bytes) {
  return walk(bytes, [](uint32_t) {});
}

base::Result<std::vector<uint32_t>, std::string> segment_values(std::span<const uint8_t> bytes) {
  std::vector<uint32_t> out;
  TRY_VOID(walk(bytes, [&](uint32_t v) { out.push_back(v); }));
  return out;
}

base::Result<Bitmap, std::string> decode_segment(std::span<const uint8_t> bytes) {
  TRY_VOID(validate_segment(bytes));
  roaring_bitmap_t* raw =
      roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!raw) return Fail("segment rejected by the bitmap reader");
  return Bitmap(raw);
}

}  // namespace store
