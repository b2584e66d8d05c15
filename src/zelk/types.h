// Key and value types of the store. A table never stores typed objects: each
// side is a byte string, and Value<T> says how the bytes are produced and read
// back, whether their width is fixed (which is part of the page format), and
// under which name the type is recorded. Key<T> adds the order of two encoded
// keys, taken directly on their bytes.
//
// The tags: uint16_t, uint32_t, uint64_t, Text ("&str"), Bytes ("&[u8]"),
// Unit ("()"), and the store's own AllocatorStateKey,
// TransactionIdWithPagination, PageList and SavepointId.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/le.h"
#include "base/result.h"
#include "zelk/error.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/type_name.h"

namespace zelk {

using ByteView = std::span<const uint8_t>;
using ByteString = std::vector<uint8_t>;

inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline ByteView as_byte_view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Bytewise lexicographic order; on a common prefix the shorter sorts first.
std::weak_ordering compare_bytes(ByteView a, ByteView b);

// Tags for the variable-width primitive types and the empty type.
struct Text {};
struct Bytes {};
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

// Key of the "allocator_state" table: a tag byte and a 32-bit payload.
struct AllocatorStateKey {
  enum class Kind : uint8_t { LegacyEntry, RegionEntry, RegionTrackerEntry, TransactionIdEntry };
  Kind kind = Kind::LegacyEntry;
  uint8_t legacy_tag = 0;  // 0, 1 or 2 for a LegacyEntry read from a file
  uint32_t region = 0;     // RegionEntry only

  static AllocatorStateKey region_entry(uint32_t region) {
    return {Kind::RegionEntry, 0, region};
  }
  static AllocatorStateKey region_tracker() { return {Kind::RegionTrackerEntry, 0, 0}; }
  static AllocatorStateKey transaction_id() { return {Kind::TransactionIdEntry, 0, 0}; }

  friend bool operator==(const AllocatorStateKey&, const AllocatorStateKey&) = default;
};

// Key of the freed- and allocated-page tables: a transaction id and a chunk.
struct TransactionIdWithPagination {
  uint64_t transaction_id = 0;
  uint64_t pagination_id = 0;
  friend bool operator==(const TransactionIdWithPagination&,
                         const TransactionIdWithPagination&) = default;
};

// Value of the same tables: a counted list of packed page numbers. A stored
// value may be longer than its entries need; the rest carries no meaning.
struct PageList {
  std::vector<PageNumber> pages;
  friend bool operator==(const PageList&, const PageList&) = default;
};

struct SavepointId {
  uint64_t id = 0;
  friend bool operator==(SavepointId, SavepointId) = default;
};

template <class T>
struct Value;  // specialised for every stored type below

// Every Value<T> has:
//   using Decoded = ...;                          what from_bytes yields
//   static constexpr std::optional<size_t> byte_width;
//   static bool valid(ByteView);                 layout check of stored bytes
//   static StorageResult<Decoded> from_bytes(ByteView);  Corrupted when !valid
//   static ByteString as_bytes(const Decoded&);
//   static TypeName type_name();
// and may have
//   static auto encoded(const Decoded&);         the same bytes without a heap
//                                                 allocation (see encode below)
// and a key type additionally:
//   static std::weak_ordering compare(ByteView a, ByteView b);
// compare never reads outside its arguments, even for invalid bytes (pages
// are checked with valid() when read, so that only happens on a bug).

StorageError invalid_value(std::string_view type_name, size_t length);

template <class Int>
struct IntValue {
  using Decoded = Int;
  static constexpr std::optional<size_t> byte_width = sizeof(Int);
  static bool valid(ByteView b) { return b.size() == sizeof(Int); }
  static StorageResult<Int> from_bytes(ByteView b) {
    if (!valid(b)) return base::fail(invalid_value(name(), b.size()));
    return base::load_le<Int>(b.data());
  }
  static ByteString as_bytes(Int v) {
    ByteString out(sizeof(Int));
    base::store_le(out.data(), v);
    return out;
  }
  static std::array<uint8_t, sizeof(Int)> encoded(Int v) {
    std::array<uint8_t, sizeof(Int)> out;
    base::store_le(out.data(), v);
    return out;
  }
  static TypeName type_name() { return TypeName::internal(name()); }
  static std::weak_ordering compare(ByteView a, ByteView b) {
    if (!valid(a) || !valid(b)) return compare_bytes(a, b);
    return base::load_le<Int>(a.data()) <=> base::load_le<Int>(b.data());
  }
  static constexpr std::string_view name() {
    if constexpr (sizeof(Int) == 2) return "u16";
    else if constexpr (sizeof(Int) == 4) return "u32";
    else return "u64";
  }
};

template <> struct Value<uint16_t> : IntValue<uint16_t> {};
template <> struct Value<uint32_t> : IntValue<uint32_t> {};
template <> struct Value<uint64_t> : IntValue<uint64_t> {};

template <>
struct Value<Text> {
  using Decoded = std::string_view;
  static constexpr std::optional<size_t> byte_width = std::nullopt;
  static bool valid(ByteView b);
  static StorageResult<std::string_view> from_bytes(ByteView b);
  static ByteString as_bytes(std::string_view v) { return ByteString(v.begin(), v.end()); }
  static ByteView encoded(std::string_view v) { return as_byte_view(v); }
  static TypeName type_name() { return TypeName::internal("&str"); }
  static std::weak_ordering compare(ByteView a, ByteView b) { return compare_bytes(a, b); }
};

template <>
struct Value<Bytes> {
  using Decoded = ByteView;
  static constexpr std::optional<size_t> byte_width = std::nullopt;
  static bool valid(ByteView) { return true; }
  static StorageResult<ByteView> from_bytes(ByteView b) { return b; }
  static ByteString as_bytes(ByteView v) { return ByteString(v.begin(), v.end()); }
  static ByteView encoded(ByteView v) { return v; }
  static TypeName type_name() { return TypeName::internal("&[u8]"); }
  static std::weak_ordering compare(ByteView a, ByteView b) { return compare_bytes(a, b); }
};

template <>
struct Value<Unit> {
  using Decoded = Unit;
  static constexpr std::optional<size_t> byte_width = 0;
  static bool valid(ByteView b) { return b.empty(); }
  static StorageResult<Unit> from_bytes(ByteView b);
  static ByteString as_bytes(Unit) { return {}; }
  static ByteView encoded(Unit) { return {}; }
  static TypeName type_name() { return TypeName::internal("()"); }
  static std::weak_ordering compare(ByteView, ByteView) { return std::weak_ordering::equivalent; }
};

template <>
struct Value<AllocatorStateKey> {
  using Decoded = AllocatorStateKey;
  static constexpr std::optional<size_t> byte_width = 5;
  static bool valid(ByteView b) { return b.size() == 5 && b[0] <= 5; }
  static StorageResult<AllocatorStateKey> from_bytes(ByteView b);
  static ByteString as_bytes(const AllocatorStateKey& k);
  static TypeName type_name() { return TypeName::internal("zelk::AllocatorStateKey"); }
  static std::weak_ordering compare(ByteView a, ByteView b);
};

template <>
struct Value<TransactionIdWithPagination> {
  using Decoded = TransactionIdWithPagination;
  static constexpr std::optional<size_t> byte_width = 16;
  static bool valid(ByteView b) { return b.size() == 16; }
  static StorageResult<TransactionIdWithPagination> from_bytes(ByteView b);
  static ByteString as_bytes(const TransactionIdWithPagination& k);
  static TypeName type_name() { return TypeName::internal("zelk::TransactionIdWithPagination"); }
  static std::weak_ordering compare(ByteView a, ByteView b);
};

template <>
struct Value<PageList> {
  using Decoded = PageList;
  static constexpr std::optional<size_t> byte_width = std::nullopt;
  static bool valid(ByteView b) {
    return b.size() >= 2 && b.size() >= 2 + 8 * size_t(base::load_u16(b.data()));
  }
  static StorageResult<PageList> from_bytes(ByteView b);
  // The exact form (2 + 8 * n bytes); the commit pads it when it reserves room.
  static ByteString as_bytes(const PageList& list);
  static TypeName type_name() { return TypeName::internal("zelk::PageList"); }
};

template <>
struct Value<SavepointId> {
  using Decoded = SavepointId;
  static constexpr std::optional<size_t> byte_width = 8;
  static bool valid(ByteView b) { return b.size() == 8; }
  static StorageResult<SavepointId> from_bytes(ByteView b);
  static ByteString as_bytes(SavepointId v) { return IntValue<uint64_t>::as_bytes(v.id); }
  static std::array<uint8_t, 8> encoded(SavepointId v) { return IntValue<uint64_t>::encoded(v.id); }
  static TypeName type_name() { return TypeName::internal("zelk::SavepointId"); }
  static std::weak_ordering compare(ByteView a, ByteView b) {
    return IntValue<uint64_t>::compare(a, b);
  }
};

// Value<T> with the operations a stored type must offer.
template <class T>
concept StoredValue = requires(ByteView b) {
  typename Value<T>::Decoded;
  { Value<T>::byte_width } -> std::convertible_to<std::optional<size_t>>;
  { Value<T>::valid(b) } -> std::same_as<bool>;
  Value<T>::from_bytes(b);
  { Value<T>::type_name() } -> std::same_as<TypeName>;
};

// A stored type that can be a key: it orders encoded keys.
template <class T>
concept StoredKey = StoredValue<T> && requires(ByteView a, ByteView b) {
  { Value<T>::compare(a, b) } -> std::same_as<std::weak_ordering>;
};

// The stored bytes of a value for a call that only reads them: fixed-width
// integers come in a small array, text and byte strings as a view of the
// argument itself, other types as as_bytes gives them. The result converts
// to ByteView and lives no longer than the argument (use it within the
// full expression). The tree updates take their keys and values this way,
// so storing an integer or a string allocates nothing.
template <class T>
auto encode(const typename Value<T>::Decoded& v) {
  if constexpr (requires { Value<T>::encoded(v); }) return Value<T>::encoded(v);
  else return Value<T>::as_bytes(v);
}

// Key<T>: the key view of a stored key type (the same operations).
template <StoredKey T>
struct Key : Value<T> {};

}  // namespace zelk
