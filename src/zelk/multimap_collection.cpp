/*
 * Encodes and decodes the bytes an outer-tree entry holds for one key's set of values. The writers
 * put a kind byte in front of the payload; reading goes through the kind and length checks first,
 * and only a collection that yields no tree header goes on to the leaf check. No state is kept and
 * no page is fetched, so a decoded sub-tree header says nothing about the pages below it.
 */
#include "zelk/multimap_collection.h"

#include <fmt/format.h>

namespace zelk {

std::optional<DynamicCollectionType> collection_type_from_byte(uint8_t byte) {
  switch (byte) {
    case 1: return DynamicCollectionType::Inline;
    case 3: return DynamicCollectionType::SubtreeV2;
    default: return std::nullopt;
  }
}

ByteString DynamicCollection::make_inline_data(ByteView leaf) {
  ByteString out;
  out.reserve(1 + leaf.size());
  out.push_back(uint8_t(DynamicCollectionType::Inline));
  out.insert(out.end(), leaf.begin(), leaf.end());
  return out;
}

ByteString DynamicCollection::make_subtree_data(const BtreeHeader& header) {
  ByteString out;
  out.reserve(SUBTREE_COLLECTION_SIZE);
  out.push_back(uint8_t(DynamicCollectionType::SubtreeV2));
  auto bytes = header.to_le_bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Success with an empty optional means inline, so callers test the result for failure before
// testing the optional.
StorageResult<std::optional<BtreeHeader>> DynamicCollection::subtree_header(ByteView bytes) {
  if (bytes.empty()) {
    return base::fail(StorageError::corrupted("empty multimap value collection"));
  }
  auto kind = collection_type_from_byte(bytes[0]);
  if (!kind) {
    return base::fail(StorageError::corrupted(
        fmt::format("unknown multimap value collection kind {}", bytes[0])));
  }
  if (*kind == DynamicCollectionType::Inline) return std::optional<BtreeHeader>();
  // The fixed-size span below takes 32 bytes from offset 1 unchecked, so anything under 33 bytes
  // must be turned away first.
  if (bytes.size() < SUBTREE_COLLECTION_SIZE) {
    return base::fail(StorageError::corrupted(
        fmt::format("multimap sub-tree collection of {} bytes", bytes.size())));
  }
  return std::optional<BtreeHeader>(BtreeHeader::from_le_bytes(
      std::span<const uint8_t, BtreeHeader::SERIALIZED_SIZE>(bytes.data() + 1,
                                                             BtreeHeader::SERIALIZED_SIZE)));
}

StorageResult<ParsedCollection> DynamicCollection::parse(ByteView bytes, Width value_width,
                                                         BytesValid value_valid,
                                                         KeyCompare compare) {
  auto header = TRY(subtree_header(bytes));
  if (header) return ParsedCollection(*header);
  // Empty input has already failed above, so there is a kind byte to skip. The view points into
  // the caller's buffer, which must outlive the parsed result.
  ByteView leaf = bytes.subspan(1);
  // An empty set is never stored, so the leaf holds at least one value.
  auto checked = check_leaf(leaf, PageNumber(), value_width, size_t(0), value_valid, nullptr,
                            compare);
  if (!checked) {
    return base::fail(StorageError::corrupted(
        fmt::format("bad inline multimap collection: {}", checked.error().message())));
  }
  return ParsedCollection(InlineCollection{leaf});
}

ByteString build_inline_leaf(const std::vector<ByteView>& values, Width value_width) {
  // The builder needs the total up front. Variable-width values of 2, 3 and 5 bytes give 4 + 10 +
  // 4 * 3 = 26 bytes.
  size_t bytes = 0;
  for (ByteView v : values) bytes += v.size();
  ByteString out(inline_leaf_required(values.size(), bytes, value_width), 0);
  RawLeafBuilder builder(out, values.size(), value_width, size_t(0), bytes);
  for (ByteView v : values) builder.append(v, {});
  builder.finish();
  return out;
}

}  // namespace zelk
