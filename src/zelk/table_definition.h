// The definition record of one table: the value a table tree keeps under the
// table's name. It says whether the table is a normal or a multimap table,
// where its B-tree's root lies, how many entries it holds and with which key
// and value types it was created. The stored type names, widths and
// alignments are the file's identity of the table: opening compares them with
// the types the caller asks for.
//
// Layout (little-endian):
//   0 kind (3 normal, 4 multimap)   1 u64 table length
//   9 root present   10 root tree header (32 bytes, zero when absent)
//   42 key width present   43 u32 key width
//   47 value width present 48 u32 value width
//   52 u32 key alignment   56 u32 value alignment   60 u32 N
//   64 key type name (N bytes)   64+N value type name (to the end)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/error.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/type_name.h"
#include "zelk/types.h"

namespace zelk {

// A table's kind as stored in byte 0 of its record. 1 and 2 are the kinds of
// an older record format, refused when read.
enum class TableKind : uint8_t { Normal = 3, Multimap = 4 };

// One table's definition record, a plain value.
class InternalTableDefinition {
 public:
  static constexpr size_t FIXED_PART = 64;

  InternalTableDefinition(TableKind kind, std::optional<BtreeHeader> root, uint64_t length,
                          std::optional<size_t> key_width, std::optional<size_t> value_width,
                          TypeName key_type, TypeName value_type, uint64_t key_alignment = 1,
                          uint64_t value_alignment = 1);

  // A record for tables of key type K and value type V: their widths and
  // type names, alignments 1.
  template <StoredKey K, StoredValue V>
  static InternalTableDefinition make(TableKind kind, std::optional<BtreeHeader> root,
                                      uint64_t length) {
    return InternalTableDefinition(kind, root, length, Value<K>::byte_width,
                                   Value<V>::byte_width, Value<K>::type_name(),
                                   Value<V>::type_name());
  }

  ByteString as_bytes() const;
  // Corrupted for a record that is too short for its fields, has an unknown
  // (or legacy) kind, or whose type names do not decode.
  static StorageResult<InternalTableDefinition> from_bytes(ByteView bytes);

  TableKind kind() const { return kind_; }
  uint64_t table_length() const { return length_; }
  const std::optional<BtreeHeader>& table_root() const { return root_; }
  std::optional<size_t> fixed_key_size() const { return key_width_; }
  std::optional<size_t> fixed_value_size() const { return value_width_; }
  uint64_t key_alignment() const { return key_alignment_; }
  uint64_t value_alignment() const { return value_alignment_; }
  TypeName private_key_type() const { return key_type_; }
  TypeName private_value_type() const { return value_type_; }

  void set_header(std::optional<BtreeHeader> root, uint64_t length) {
    root_ = root;
    length_ = length;
  }

  // Kind and alignment check against the requested kind.
  base::Result<void, TableError> check_match_untyped(TableKind requested,
                                                     std::string_view table) const;
  // The kind check, then the type names, then the fixed widths of K and V.
  template <StoredKey K, StoredValue V>
  base::Result<void, TableError> check_match(TableKind requested, std::string_view table) const {
    return check_match_types(requested, table, Value<K>::type_name(), Value<K>::byte_width,
                             Value<V>::type_name(), Value<V>::byte_width);
  }
  base::Result<void, TableError> check_match_types(TableKind requested, std::string_view table,
                                                   const TypeName& key_type,
                                                   std::optional<size_t> key_width,
                                                   const TypeName& value_type,
                                                   std::optional<size_t> value_width) const;

  friend bool operator==(const InternalTableDefinition&, const InternalTableDefinition&) = default;

 private:
  TableKind kind_;
  std::optional<BtreeHeader> root_;
  uint64_t length_;
  std::optional<size_t> key_width_;
  std::optional<size_t> value_width_;
  uint64_t key_alignment_;
  uint64_t value_alignment_;
  TypeName key_type_;
  TypeName value_type_;
};

// The record as the value type of a table tree (name -> record).
template <>
struct Value<InternalTableDefinition> {
  using Decoded = InternalTableDefinition;
  static constexpr std::optional<size_t> byte_width = std::nullopt;
  static bool valid(ByteView b) { return InternalTableDefinition::from_bytes(b).has_value(); }
  static StorageResult<InternalTableDefinition> from_bytes(ByteView b) {
    return InternalTableDefinition::from_bytes(b);
  }
  static ByteString as_bytes(const InternalTableDefinition& d) { return d.as_bytes(); }
  static TypeName type_name() { return TypeName::internal("zelk::InternalTableDefinition"); }
};

// What a caller names when it opens a normal table: its name and, as type
// parameters, its key and value types.
template <StoredKey K, StoredValue V>
struct TableDefinition {
  std::string_view name;
  constexpr explicit TableDefinition(std::string_view n) : name(n) {}
};

// The same for a multimap table; V is also the key of value sub-trees.
template <StoredKey K, StoredKey V>
struct MultimapTableDefinition {
  std::string_view name;
  constexpr explicit MultimapTableDefinition(std::string_view n) : name(n) {}
};

}  // namespace zelk
