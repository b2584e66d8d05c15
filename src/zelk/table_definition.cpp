/*
 * Turns a table's definition record into bytes and back, and decides whether a stored record fits
 * the table a caller asks for. as_bytes and from_bytes must agree on every offset: a fixed part of
 * 64 bytes, then the two type names. Reading reports a damaged record as a storage error, while
 * the two checks report a sound record that does not fit as a table error. check_match_types runs
 * check_match_untyped first, so a wrong kind is reported before any difference in types.
 */
#include "zelk/table_definition.h"

#include <limits>

#include <fmt/format.h>

#include "base/le.h"
#include "base/panic.h"

namespace zelk {
namespace {

// Asserts instead of cutting the value down: a bare cast would store 4294967296 as 0, and the
// record would read back as something else.
uint32_t fits_u32(uint64_t v) {
  // The record stores widths, alignments and name lengths as u32; nothing
  // this store defines comes near that.
  MAROLIN_ASSERT(v <= std::numeric_limits<uint32_t>::max());
  return uint32_t(v);
}

void put_u32(ByteString& out, uint32_t v) {
  uint8_t b[4];
  base::store_le(b, v);
  out.insert(out.end(), b, b + 4);
}

StorageError malformed(std::string_view why) {
  return StorageError::corrupted(fmt::format("malformed table definition: {}", why));
}

}  // namespace

InternalTableDefinition::InternalTableDefinition(TableKind kind, std::optional<BtreeHeader> root,
                                                 uint64_t length, std::optional<size_t> key_width,
                                                 std::optional<size_t> value_width,
                                                 TypeName key_type, TypeName value_type,
                                                 uint64_t key_alignment, uint64_t value_alignment)
    : kind_(kind),
      root_(root),
      length_(length),
      key_width_(key_width),
      value_width_(value_width),
      key_alignment_(key_alignment),
      value_alignment_(value_alignment),
      key_type_(std::move(key_type)),
      value_type_(std::move(value_type)) {}

// The names are encoded first because their sizes set the reservation and the key name's length
// goes into the fixed part, ahead of both names.
ByteString InternalTableDefinition::as_bytes() const {
  std::string key_name = key_type_.to_bytes();
  std::string value_name = value_type_.to_bytes();
  ByteString out;
  out.reserve(FIXED_PART + key_name.size() + value_name.size());
  out.push_back(uint8_t(kind_));
  uint8_t len[8];
  base::store_le(len, length_);
  out.insert(out.end(), len, len + 8);
  if (root_) {
    out.push_back(1);
    auto header = root_->to_le_bytes();
    out.insert(out.end(), header.begin(), header.end());
  } else {
    out.push_back(0);
    // The header's 32 bytes are written even without a root, so the key width flag stays at offset
    // 42 and the reader can use constant offsets.
    out.insert(out.end(), BtreeHeader::SERIALIZED_SIZE, 0);
  }
  // The flag, not the number, says whether a width exists: an absent width is stored as flag 0 and
  // number 0, which keeps it distinct from a present width of 0.
  out.push_back(key_width_ ? 1 : 0);
  put_u32(out, fits_u32(key_width_.value_or(0)));
  out.push_back(value_width_ ? 1 : 0);
  put_u32(out, fits_u32(value_width_.value_or(0)));
  put_u32(out, fits_u32(key_alignment_));
  put_u32(out, fits_u32(value_alignment_));
  put_u32(out, fits_u32(key_name.size()));
  out.insert(out.end(), key_name.begin(), key_name.end());
  out.insert(out.end(), value_name.begin(), value_name.end());
  return out;
}

StorageResult<InternalTableDefinition> InternalTableDefinition::from_bytes(ByteView b) {
  // Every fixed offset read below lies under 64, so this one test covers them all; it also keeps
  // the later subtraction of FIXED_PART from wrapping.
  if (b.size() < FIXED_PART) return base::fail(malformed("record too short"));
  TableKind kind;
  if (b[0] == uint8_t(TableKind::Normal)) kind = TableKind::Normal;
  else if (b[0] == uint8_t(TableKind::Multimap)) kind = TableKind::Multimap;
  else return base::fail(malformed(fmt::format("unknown table kind {}", b[0])));

  uint64_t length = base::load_le<uint64_t>(b.data() + 1);
  std::optional<BtreeHeader> root;
  // Any nonzero flag counts as present. When it is 0 the header bytes are not looked at.
  if (b[9] != 0) {
    root = BtreeHeader::from_le_bytes(
        std::span<const uint8_t, BtreeHeader::SERIALIZED_SIZE>(b.data() + 10,
                                                               BtreeHeader::SERIALIZED_SIZE));
  }
  std::optional<size_t> key_width;
  if (b[42] != 0) key_width = base::load_le<uint32_t>(b.data() + 43);
  std::optional<size_t> value_width;
  if (b[47] != 0) value_width = base::load_le<uint32_t>(b.data() + 48);
  uint32_t key_alignment = base::load_le<uint32_t>(b.data() + 52);
  uint32_t value_alignment = base::load_le<uint32_t>(b.data() + 56);
  uint64_t n = base::load_le<uint32_t>(b.data() + 60);
  // For an 80-byte record, 16 bytes follow the fixed part: a key name length of 16 passes and
  // leaves an empty value name for TypeName to judge, while 17 is refused here.
  if (n > b.size() - FIXED_PART) return base::fail(malformed("key type name beyond the record"));

  std::string_view all = as_text(b);
  auto key_type = TypeName::from_bytes(all.substr(FIXED_PART, n));
  if (!key_type) return base::fail(malformed("bad key type name"));
  // No length is stored for the value name; it takes all remaining bytes, so nothing can be
  // appended to a record without becoming part of that name.
  auto value_type = TypeName::from_bytes(all.substr(FIXED_PART + n));
  if (!value_type) return base::fail(malformed("bad value type name"));
  return InternalTableDefinition(kind, root, length, key_width, value_width,
                                 std::move(*key_type), std::move(*value_type), key_alignment,
                                 value_alignment);
}

base::Result<void, TableError> InternalTableDefinition::check_match_untyped(
    TableKind requested, std::string_view table) const {
  if (kind_ != requested) {
    if (kind_ == TableKind::Multimap) return base::fail(TableError::table_is_multimap(std::string(table)));
    return base::fail(TableError::table_is_not_multimap(std::string(table)));
  }
  // make always records alignment 1, and a table with any other alignment is refused even when the
  // caller gives no types.
  if (key_alignment_ != 1) {
    return base::fail(TableError::type_definition_changed(key_type_, key_alignment_, key_width_));
  }
  if (value_alignment_ != 1) {
    return base::fail(
        TableError::type_definition_changed(value_type_, value_alignment_, value_width_));
  }
  return {};
}

base::Result<void, TableError> InternalTableDefinition::check_match_types(
    TableKind requested, std::string_view table, const TypeName& key_type,
    std::optional<size_t> key_width, const TypeName& value_type,
    std::optional<size_t> value_width) const {
  TRY_VOID(check_match_untyped(requested, table));
  if (key_type_ != key_type || value_type_ != value_type) {
    // The message names what the file holds, not what was asked for.
    return base::fail(TableError::table_type_mismatch(std::string(table), key_type_, value_type_));
  }
  // The type names are equal by now, so a difference here means the same type name with another
  // width, such as 8 stored and 16 asked for, or fixed against variable. The error carries the
  // stored width.
  if (key_width_ != key_width) {
    return base::fail(TableError::type_definition_changed(key_type, key_alignment_, key_width_));
  }
  if (value_width_ != value_width) {
    return base::fail(
        TableError::type_definition_changed(value_type, value_alignment_, value_width_));
  }
  return {};
}

}  // namespace zelk
