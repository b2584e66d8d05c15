/*
 * Converts stored bytes to typed keys and values and back, and orders encoded keys straight from
 * their bytes. Each typed decoder that checks a layout does so before its first load, so short or
 * malformed input ends as Corrupted and not as a read out of bounds. The encoders write the layout
 * the decoders expect, and both sides must change together because the bytes are the file format.
 * The key orders cannot report an error, so input of the wrong size falls back to plain byte
 * order.
 */
#include "zelk/types.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/unicode.h"

namespace zelk {

std::weak_ordering compare_bytes(ByteView a, ByteView b) {
  size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not be given even for a length of
  // zero.
  if (n > 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  // Reached when the shared prefix is equal: {1, 2} against {1, 2, 0} matches over two bytes, then
  // 2 < 3 makes the first one less.
  return a.size() <=> b.size();
}

StorageError invalid_value(std::string_view type_name, size_t length) {
  return StorageError::corrupted(
      fmt::format("invalid stored value of type {} ({} bytes)", type_name, length));
}

bool Value<Text>::valid(ByteView b) { return base::is_valid_utf8(as_text(b)); }

// The result is a view into b, not a copy, so it must not outlive the stored bytes.
StorageResult<std::string_view> Value<Text>::from_bytes(ByteView b) {
  if (!valid(b)) return base::fail(invalid_value("&str", b.size()));
  return as_text(b);
}

StorageResult<Unit> Value<Unit>::from_bytes(ByteView b) {
  if (!valid(b)) return base::fail(invalid_value("()", b.size()));
  return Unit{};
}

// ---- AllocatorStateKey ----

StorageResult<AllocatorStateKey> Value<AllocatorStateKey>::from_bytes(ByteView b) {
  if (!valid(b)) return base::fail(invalid_value("zelk::AllocatorStateKey", b.size()));
  AllocatorStateKey k;
  // valid() has limited the tag to 0-5, so the default branch means tag 5 alone. Payload bytes are
  // read for tag 3 only and dropped for the others.
  switch (b[0]) {
    case 0: case 1: case 2:
      k.kind = AllocatorStateKey::Kind::LegacyEntry;
      k.legacy_tag = b[0];
      break;
    case 3:
      k.kind = AllocatorStateKey::Kind::RegionEntry;
      k.region = base::load_u32(b.data() + 1);
      break;
    case 4: k.kind = AllocatorStateKey::Kind::RegionTrackerEntry; break;
    default: k.kind = AllocatorStateKey::Kind::TransactionIdEntry; break;
  }
  return k;
}

ByteString Value<AllocatorStateKey>::as_bytes(const AllocatorStateKey& k) {
  // Zero filling fixes the payload of the kinds that have none, so equal keys encode to equal
  // bytes.
  ByteString out(5, 0);
  switch (k.kind) {
    // The tag must be 0, 1 or 2 here; a 3 would be read back as a region entry.
    case AllocatorStateKey::Kind::LegacyEntry: out[0] = k.legacy_tag; break;
    case AllocatorStateKey::Kind::RegionEntry:
      out[0] = 3;
      base::store_u32(out.data() + 1, k.region);
      break;
    case AllocatorStateKey::Kind::RegionTrackerEntry: out[0] = 4; break;
    case AllocatorStateKey::Kind::TransactionIdEntry: out[0] = 5; break;
  }
  return out;
}

std::weak_ordering Value<AllocatorStateKey>::compare(ByteView a, ByteView b) {
  if (a.size() != 5 || b.size() != 5) return compare_bytes(a, b);
  // Ranks: legacy tags 0-2 share rank 0; anything above 5 sorts last.
  auto rank = [](uint8_t tag) { return tag <= 2 ? 0 : tag <= 5 ? tag - 2 : 4; };
  // Tags 3, 4 and 5 get ranks 1, 2 and 3, so region entries come before the tracker entry and the
  // transaction id entry.
  int ra = rank(a[0]), rb = rank(b[0]);
  if (ra != rb) return ra <=> rb;
  // Regions are ordered as numbers. Other keys of equal rank are equivalent whatever their
  // payload, so legacy tags 0 and 2 count as the same key.
  if (ra == 1) return base::load_u32(a.data() + 1) <=> base::load_u32(b.data() + 1);
  return std::weak_ordering::equivalent;
}

// ---- TransactionIdWithPagination ----

StorageResult<TransactionIdWithPagination> Value<TransactionIdWithPagination>::from_bytes(
    ByteView b) {
  if (!valid(b)) return base::fail(invalid_value("zelk::TransactionIdWithPagination", b.size()));
  return TransactionIdWithPagination{base::load_u64(b.data()), base::load_u64(b.data() + 8)};
}

ByteString Value<TransactionIdWithPagination>::as_bytes(const TransactionIdWithPagination& k) {
  ByteString out(16);
  base::store_u64(out.data(), k.transaction_id);
  base::store_u64(out.data() + 8, k.pagination_id);
  return out;
}

std::weak_ordering Value<TransactionIdWithPagination>::compare(ByteView a, ByteView b) {
  if (!valid(a) || !valid(b)) return compare_bytes(a, b);
  uint64_t ta = base::load_u64(a.data()), tb = base::load_u64(b.data());
  // The transaction id decides first, which keeps the chunks of one transaction together: (5, 9)
  // sorts before (6, 0).
  if (ta != tb) return ta <=> tb;
  return base::load_u64(a.data() + 8) <=> base::load_u64(b.data() + 8);
}

// ---- PageList ----

StorageResult<PageList> Value<PageList>::from_bytes(ByteView b) {
  if (!valid(b)) return base::fail(invalid_value("zelk::PageList", b.size()));
  // valid() has made sure that 2 + 8 * n bytes are present. With n = 3 the loop reads 26 bytes,
  // and a padded value of 34 bytes gives the same three pages.
  size_t n = base::load_u16(b.data());
  PageList list;
  list.pages.reserve(n);
  for (size_t i = 0; i < n; ++i)
    list.pages.push_back(PageNumber::from_u64(base::load_u64(b.data() + 2 + 8 * i)));
  return list;
}

ByteString Value<PageList>::as_bytes(const PageList& list) {
  // The count is stored in 16 bits. Without this limit a list of 65536 pages would be written with
  // count 0 and read back as empty.
  MAROLIN_ASSERT(list.pages.size() <= 0xffff);
  ByteString out(2 + 8 * list.pages.size());
  base::store_u16(out.data(), uint16_t(list.pages.size()));
  for (size_t i = 0; i < list.pages.size(); ++i)
    base::store_u64(out.data() + 2 + 8 * i, list.pages[i].to_u64());
  return out;
}

StorageResult<SavepointId> Value<SavepointId>::from_bytes(ByteView b) {
  if (!valid(b)) return base::fail(invalid_value("zelk::SavepointId", b.size()));
  return SavepointId{base::load_u64(b.data())};
}

// ---- TypeName stored form ----

base::Result<TypeName, StorageError> TypeName::from_bytes(std::string_view bytes) {
  if (bytes.empty()) return base::fail(StorageError::corrupted("empty stored type name"));
  uint8_t c = uint8_t(bytes[0]);
  // The range is checked before the cast below, so the enum holds one of its three named values.
  // The classification is kept as read and takes part in equality: "u64" stored under 3 differs
  // from "u64" stored under 1.
  if (c < 1 || c > 3)
    return base::fail(
        StorageError::corrupted(fmt::format("invalid type classification byte {}", c)));
  std::string_view name = bytes.substr(1);
  if (!base::is_valid_utf8(name))
    return base::fail(StorageError::corrupted("stored type name is not UTF-8"));
  return TypeName{TypeClassification(c), std::string(name)};
}

// An Internal "u64" becomes four bytes: 1, then the three letters, without a terminator.
std::string TypeName::to_bytes() const {
  std::string out(1, char(uint8_t(classification)));
  return out + name;
}

}  // namespace zelk
