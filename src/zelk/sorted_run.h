// A typed run of (key, value) pairs seen as encoded entries, for the bulk
// merges behind insert_sorted. Text and byte strings are their own encoding
// and little-endian integers are stored as they sit in memory, so those are
// viewed where the caller keeps them; only other types are encoded, into one
// buffer. A batch of the import holds millions of rows: a copy of each would
// cost more than the merge.
#pragma once

#include <bit>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelk/tree_store/btree_bulk.h"
#include "zelk/types.h"

namespace zelk {

template <StoredValue K, StoredValue V>
class EncodedRun final : public SortedRun {
 public:
  using Pair = std::pair<typename Value<K>::Decoded, typename Value<V>::Decoded>;

  // The pairs must outlive the run (their bytes may be viewed in place).
  explicit EncodedRun(std::span<const Pair> pairs) : pairs_(pairs) {
    if constexpr (!in_place<K>()) encode_all<K>(keys_, [](const Pair& p) -> const auto& { return p.first; });
    if constexpr (!in_place<V>()) encode_all<V>(values_, [](const Pair& p) -> const auto& { return p.second; });
  }

  size_t size() const override { return pairs_.size(); }
  ByteView key(size_t i) const override {
    if constexpr (in_place<K>()) return view<K>(pairs_[i].first);
    else return slice(keys_[i]);
  }
  ByteView value(size_t i) const override {
    if constexpr (in_place<V>()) return view<V>(pairs_[i].second);
    else return slice(values_[i]);
  }

 private:
  struct Slice {
    size_t offset;
    size_t length;
  };

  template <StoredValue T>
  static constexpr bool in_place() {
    using D = typename Value<T>::Decoded;
    if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, Bytes> || std::is_same_v<T, Unit>) {
      return true;
    } else if constexpr (std::is_integral_v<D> && std::is_same_v<D, T>) {
      return std::endian::native == std::endian::little;
    } else {
      return false;
    }
  }

  template <StoredValue T>
  static ByteView view(const typename Value<T>::Decoded& v) {
    if constexpr (std::is_same_v<T, Text>) {
      return as_byte_view(v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return v;
    } else if constexpr (std::is_same_v<T, Unit>) {
      return {};
    } else {
      return ByteView(reinterpret_cast<const uint8_t*>(&v), sizeof(v));
    }
  }

  template <StoredValue T, class Side>
  void encode_all(std::vector<Slice>& slices, Side side) {
    slices.reserve(pairs_.size());
    for (const Pair& p : pairs_) {
      ByteString bytes = Value<T>::as_bytes(side(p));
      slices.push_back({buffer_.size(), bytes.size()});
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
  }

  ByteView slice(const Slice& s) const { return ByteView(buffer_.data() + s.offset, s.length); }

  std::span<const Pair> pairs_;
  std::vector<Slice> keys_;
  std::vector<Slice> values_;
  ByteString buffer_;
};

}  // namespace zelk
