// Position-id segments: sets of 32-bit position ids stored as Roaring
// bitmaps in the published portable format (the values of `features_seg`
// and `material_seg`). Segments come from files, which may be damaged or
// hostile, and the Roaring library only checks that a serialized bitmap
// stays within its buffer (an unsorted array container is accepted and then
// answers lookups wrongly), so every segment read back is validated here in
// full before anything uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

struct roaring_bitmap_s;

namespace store {

// An owned Roaring bitmap.
class Bitmap {
 public:
  Bitmap();
  explicit Bitmap(roaring_bitmap_s* raw) : raw_(raw) {}
  Bitmap(Bitmap&& o) noexcept : raw_(o.raw_) { o.raw_ = nullptr; }
  Bitmap& operator=(Bitmap&& o) noexcept;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap();

  void add(uint32_t v);
  bool contains(uint32_t v) const;
  uint64_t cardinality() const;
  std::vector<uint32_t> values() const;
  // Portable serialization, in a buffer of exactly its serialized size.
  std::vector<uint8_t> serialize() const;

  roaring_bitmap_s* raw() const { return raw_; }

 private:
  roaring_bitmap_s* raw_;
};

// One container of a segment being written: the ids that share their high
// 16 bits, as the serialized body of their low halves: ascending 16-bit
// values for up to 4096 ids, a 65536-bit set above that, or runs of
// consecutive values (`run`) where those take fewer bytes.
struct SegmentContainer {
  uint16_t high = 0;
  uint32_t cardinality = 0;
  std::span<const uint8_t> body;
  bool run = false;
};

// Appends the body of the container holding `lows` (ascending, distinct,
// not empty) to `out`; true when it is written as runs.
bool append_container_body(std::vector<uint8_t>& out, std::span<const uint16_t> lows);
// The same for the container given as a 65,536-bit set (value v is bit
// v % 64 of word v / 64) that holds `count` values.
inline constexpr size_t kContainerWords = 65536 / 64;
bool append_container_body(std::vector<uint8_t>& out, std::span<const uint64_t, kContainerWords> bits,
                           uint32_t count);

// The portable serialization of containers given in ascending order of
// `high`: byte for byte what the bitmap library writes for a bitmap built by
// adding the same ids one at a time and then run-optimized (array
// containers up to 4096 values, bitsets above, and runs wherever they are
// smaller than either), without building that bitmap. The import writes its
// segments this way, on several threads at once. Position ids are handed
// out game by game, so a piece feature or a material key tends to hold
// long stretches of consecutive ids, which runs store in a few bytes.
std::vector<uint8_t> serialize_segment(std::span<const SegmentContainer> containers);
// The same into `out`, replacing what it held (its buffer is reused).
void serialize_segment(std::span<const SegmentContainer> containers, std::vector<uint8_t>& out);

// The same for ascending, distinct ids.
std::vector<uint8_t> serialize_ids(std::span<const uint32_t> ids);

// Checks that the bytes are exactly one well-formed portable bitmap: a known
// cookie, container keys strictly ascending, offsets (when present) that
// point where the containers lie, array containers strictly ascending, run
// containers ascending and disjoint, bitset and run cardinalities that match
// the header, and nothing past the last container. The text says what is
// wrong.
base::Result<void, std::string> validate_segment(std::span<const uint8_t> bytes);

// The ids of a validated segment, ascending.
base::Result<std::vector<uint32_t>, std::string> segment_values(std::span<const uint8_t> bytes);

// A validated segment as a bitmap for set operations.
base::Result<Bitmap, std::string> decode_segment(std::span<const uint8_t> bytes);

}  // namespace store
