// Bitmaps of the page allocators. A set bit means "nothing available here",
// a clear bit "available". BtreeBitmap stacks levels of 64-bit words so the
// lowest clear bit of about a million bits is found with one word test per
// level: a bit of an upper level is set exactly when its word below is all
// ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelk {

// One level: `len` valid bits in 64-bit words; every bit at an index >= len
// inside the words (a spare bit) is 1, which lets searches test whole words.
class U64GroupedBitmap {
 public:
  U64GroupedBitmap(uint32_t len, std::vector<uint64_t> words) : len_(len), data_(std::move(words)) {}
  // `len` bits, all set, with words for `capacity` bits.
  static U64GroupedBitmap new_full(uint32_t len, uint32_t capacity);

  uint32_t len() const { return len_; }
  const std::vector<uint64_t>& words() const { return data_; }
  bool get(uint32_t bit) const;
  // Sets the bit; answers whether its word is now all ones.
  bool set(uint32_t bit);
  void clear(uint32_t bit);
  uint64_t word(uint32_t index) const { return data_[index]; }
  // Lowest clear bit of the word, or none when it is all ones.
  std::optional<uint32_t> first_unset_in_word(uint32_t word_index) const;
  void resize(uint32_t new_len, bool fill);

  // u32 len, then the first ceil(len / 64) words.
  std::string to_vec() const;
  size_t serialized_len() const { return 4 + 8 * num_words(len_); }

  static uint32_t num_words(uint32_t bits) { return (bits + 63) / 64; }

  friend bool operator==(const U64GroupedBitmap&, const U64GroupedBitmap&) = default;

 private:
  uint32_t len_;
  std::vector<uint64_t> data_;
};

// The whole tree of levels, root first, leaf last.
class BtreeBitmap {
 public:
  // `len` bits, all set; words for `capacity` bits; height for the larger of
  // capacity and max_capacity so growing never needs a new root.
  static BtreeBitmap new_padded(uint32_t len, uint32_t capacity, uint32_t max_capacity);

  uint32_t len() const { return levels_.back().len(); }
  uint32_t get_height() const { return uint32_t(levels_.size()); }
  const U64GroupedBitmap& get_level(uint32_t i) const { return levels_[i]; }

  bool get(uint32_t i) const;
  void set(uint32_t i);
  void clear(uint32_t i);
  // Brings the levels above the leaf up to date after leaf bit i changed;
  // `full` tells whether the leaf word holding bit i is now all ones.
  void update_to_root(uint32_t i, bool full);
  std::optional<uint32_t> find_first_unset() const;
  void resize(uint32_t new_len, bool fill);

  std::string to_vec() const;
  size_t serialized_len() const;
  // Rebuilds a bitmap from its byte form. A record that is malformed or whose
  // levels contradict each other (wrong lengths, a parent bit that does not
  // match its word, a clear spare bit) gives none.
  static std::optional<BtreeBitmap> from_bytes(std::span<const uint8_t> bytes);

  friend bool operator==(const BtreeBitmap&, const BtreeBitmap&) = default;

 private:
  explicit BtreeBitmap(std::vector<U64GroupedBitmap> levels) : levels_(std::move(levels)) {}
  U64GroupedBitmap& leaf() { return levels_.back(); }
  std::vector<U64GroupedBitmap> levels_;
};

// The smallest h >= 1 with 64^h >= x.
uint32_t bitmap_levels(uint64_t x);

}  // namespace zelk
