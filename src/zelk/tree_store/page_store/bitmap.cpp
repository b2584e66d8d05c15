/*
 * Keeps a resizable row of bits and finds the lowest unset one without scanning the whole row. The
 * bits lie in the last of a stack of levels; a bit in a level above tells whether the matching
 * 64-bit word one level down is all ones. Setting or clearing a leaf bit carries that fact up to
 * the root, and the search follows unset bits back down.
 */
#include "zelk/tree_store/page_store/bitmap.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/le.h"
#include "base/panic.h"

namespace zelk {

namespace {

constexpr uint64_t kAllOnes = ~uint64_t(0);

std::string index_message(uint32_t bit, uint32_t len) {
  return std::to_string(bit) + " must be less than " + std::to_string(len);
}

}  // namespace

// Each level multiplies the reach of a one-word root by 64: 64 bits need one level, 65 need two
// and 4097 need three. Zero bits still get one.
uint32_t bitmap_levels(uint64_t x) {
  uint32_t h = 1;
  uint64_t reach = 64;
  while (reach < x) {
    reach *= 64;
    ++h;
  }
  return h;
}

// Bits between len and the end of the words start as ones too. They let a partly used last word
// compare as full and keep the search from returning an index past len.
U64GroupedBitmap U64GroupedBitmap::new_full(uint32_t len, uint32_t capacity) {
  return U64GroupedBitmap(len, std::vector<uint64_t>(num_words(capacity), kAllOnes));
}

bool U64GroupedBitmap::get(uint32_t bit) const {
  MAROLIN_ASSERT(bit < len_);
  return (data_[bit / 64] >> (bit % 64)) & 1;
}

bool U64GroupedBitmap::set(uint32_t bit) {
  MAROLIN_ASSERT(bit < len_);
  uint64_t& w = data_[bit / 64];
  w |= uint64_t(1) << (bit % 64);
  return w == kAllOnes;
}

void U64GroupedBitmap::clear(uint32_t bit) {
  if (bit >= len_) base::panic(index_message(bit, len_));
  data_[bit / 64] &= ~(uint64_t(1) << (bit % 64));
}

// A full word and an index past the data both give none. Otherwise the run of low ones is the
// answer: a word ending in binary 0111 gives 3.
std::optional<uint32_t> U64GroupedBitmap::first_unset_in_word(uint32_t word_index) const {
  if (word_index >= data_.size()) return std::nullopt;
  uint64_t w = data_[word_index];
  if (w == kAllOnes) return std::nullopt;
  return uint32_t(std::countr_one(w));
}

void U64GroupedBitmap::resize(uint32_t new_len, bool fill) {
  uint32_t words = num_words(new_len);
  while (data_.size() < words) data_.push_back(fill ? kAllOnes : 0);
  uint32_t old = len_;
  len_ = new_len;
  // Bits in words that already existed need changing one by one: growing a new_full map from 70 to
  // 80 without fill clears bits 70-79 of word 1.
  for (uint32_t i = old; i < new_len; ++i) {
    if (fill)
      set(i);
    else
      clear(i);
  }
}

std::string U64GroupedBitmap::to_vec() const {
  std::string out;
  out.reserve(serialized_len());
  base::append_le<uint32_t>(out, len_);
  for (uint32_t i = 0; i < num_words(len_); ++i) base::append_le<uint64_t>(out, data_[i]);
  return out;
}

BtreeBitmap BtreeBitmap::new_padded(uint32_t len, uint32_t capacity, uint32_t max_capacity) {
  std::vector<U64GroupedBitmap> levels;
  uint32_t l = len, c = capacity;
  while (true) {
    levels.push_back(U64GroupedBitmap::new_full(l, c));
    if (c <= 64) break;
    l = U64GroupedBitmap::num_words(l);
    c = U64GroupedBitmap::num_words(c);
  }
  std::reverse(levels.begin(), levels.end());
  // Extra roots bring the height to what max_capacity needs, since resize adds no levels. With len
  // and capacity 100 there are two levels; a max_capacity of 5000 needs three, so a one-bit root
  // goes on top.
  uint32_t want = std::max(bitmap_levels(capacity), bitmap_levels(max_capacity));
  while (levels.size() < want) {
    uint32_t root_len = U64GroupedBitmap::num_words(levels.front().len());
    levels.insert(levels.begin(), U64GroupedBitmap::new_full(root_len, root_len));
  }
  return BtreeBitmap(std::move(levels));
}

bool BtreeBitmap::get(uint32_t i) const { return levels_.back().get(i); }

void BtreeBitmap::set(uint32_t i) {
  bool full = leaf().set(i);
  update_to_root(i, full);
}

void BtreeBitmap::clear(uint32_t i) {
  leaf().clear(i);
  update_to_root(i, false);
}

void BtreeBitmap::update_to_root(uint32_t i, bool full) {
  if (levels_.size() == 1) return;
  for (size_t k = levels_.size() - 1; k-- > 0;) {
    // Word i / 64 of one level is bit i / 64 of the level above: filling the word that holds bit
    // 130 sets bit 2 there. Once a word is not full, the levels above it get their bits cleared.
    i >>= 6;
    if (full) {
      full = levels_[k].set(i);
    } else {
      levels_[k].clear(i);
    }
  }
}

std::optional<uint32_t> BtreeBitmap::find_first_unset() const {
  const auto& root = levels_.front();
  if (root.len() == 0 || root.words().empty()) return std::nullopt;
  auto first = root.first_unset_in_word(0);
  if (!first) return std::nullopt;
  uint32_t e = *first;
  for (size_t k = 1; k < levels_.size(); ++k) {
    auto bit = levels_[k].first_unset_in_word(e);
    // Upper levels say word e has a clear bit; the levels below disagree.
    MAROLIN_ASSERT(bit.has_value());
    // Bit 2 found above and then bit 5 in word 2 below give 2 * 64 + 5 = 133. Taking the lowest
    // unset bit at each level makes the result the lowest overall.
    e = e * 64 + *bit;
  }
  return e;
}

void BtreeBitmap::resize(uint32_t new_len, bool fill) {
  uint32_t n = new_len;
  for (size_t k = levels_.size(); k-- > 0;) {
    levels_[k].resize(n, fill);
    n = U64GroupedBitmap::num_words(n);
  }
  MAROLIN_ASSERT(get_height() >= 1);
  // The search reads only word 0 of the root, so growth must not push the root past one word.
  MAROLIN_ASSERT(get_level(0).len() <= 64);
}

size_t BtreeBitmap::serialized_len() const {
  size_t n = 4 + 4 * levels_.size();
  for (const auto& l : levels_) n += l.serialized_len();
  return n;
}

std::string BtreeBitmap::to_vec() const {
  std::string out;
  out.reserve(serialized_len());
  base::append_le<uint32_t>(out, uint32_t(levels_.size()));
  // End offsets count from the start of the buffer, past the height and the offset table: two
  // levels start at byte 12.
  uint64_t end = 4 + 4 * uint64_t(levels_.size());
  for (const auto& l : levels_) {
    end += l.serialized_len();
    MAROLIN_ASSERT(end <= std::numeric_limits<uint32_t>::max());
    base::append_le<uint32_t>(out, uint32_t(end));
  }
  for (const auto& l : levels_) out += l.to_vec();
  return out;
}

std::optional<BtreeBitmap> BtreeBitmap::from_bytes(std::span<const uint8_t> bytes) {
  // Heights above 6 would describe more than 2^32 bits: never written.
  constexpr uint32_t kMaxHeight = 6;
  if (bytes.size() < 4) return std::nullopt;
  uint32_t height = base::load_u32(bytes.data());
  if (height == 0 || height > kMaxHeight) return std::nullopt;
  uint64_t start = 4 + 4 * uint64_t(height);
  if (bytes.size() < start) return std::nullopt;

  std::vector<U64GroupedBitmap> levels;
  for (uint32_t k = 0; k < height; ++k) {
    uint64_t end = base::load_u32(bytes.data() + 4 + 4 * k);
    // The first test also keeps the subtraction after it from wrapping.
    if (end < start + 4 || end > bytes.size() || (end - start - 4) % 8 != 0) return std::nullopt;
    uint32_t len = base::load_u32(bytes.data() + start);
    size_t words = (end - start - 4) / 8;
    if (words < U64GroupedBitmap::num_words(len)) return std::nullopt;
    std::vector<uint64_t> data(words);
    for (size_t w = 0; w < words; ++w) data[w] = base::load_u64(bytes.data() + start + 4 + 8 * w);
    levels.emplace_back(len, std::move(data));
    start = end;
  }
  if (start != bytes.size()) return std::nullopt;

  // The search relies on these: spare bits set, a root of one word, each
  // level sized for the one below, and parent bits telling full words.
  if (levels.front().len() > 64) return std::nullopt;
  for (const auto& l : levels) {
    for (size_t w = 0; w < l.words().size(); ++w) {
      // With len 70, word 1 has first_spare 6, so its bits 6-63 must be ones. Words without spare
      // bits are skipped, as a shift by 64 would be undefined.
      uint64_t first_spare = l.len() > w * 64 ? l.len() - w * 64 : 0;
      if (first_spare >= 64) continue;
      uint64_t spare_mask = kAllOnes << first_spare;
      if ((l.words()[w] & spare_mask) != spare_mask) return std::nullopt;
    }
  }
  for (uint32_t k = 0; k + 1 < height; ++k) {
    const auto& up = levels[k];
    const auto& down = levels[k + 1];
    if (up.len() != U64GroupedBitmap::num_words(down.len())) return std::nullopt;
    for (uint32_t j = 0; j < up.len(); ++j)
      if (up.get(j) != (down.words()[j] == kAllOnes)) return std::nullopt;
  }
  return BtreeBitmap(std::move(levels));
}

}  // namespace zelk
