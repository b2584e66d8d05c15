// The value collection of a multimap table: what the outer tree stores under
// a key. Byte 0 is the kind; an Inline collection (1) carries the whole value
// set as a complete leaf image whose keys are the values and whose values are
// empty; a SubtreeV2 collection (3) carries the 32-byte tree header of a
// separate B-tree of the values. Kind 2 is the sub-tree form of an older
// layout that this store never writes and refuses.
//
// A set is stored inline only while its leaf image stays below half a page,
// so small sets cost no page of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "zelk/error.h"
#include "zelk/tree_store/leaf.h"
#include "zelk/tree_store/page_store/base.h"
#include "zelk/types.h"

namespace zelk {

enum class DynamicCollectionType : uint8_t { Inline = 1, SubtreeV2 = 3 };

// The kind of a stored kind byte; none for every byte but 1 and 3.
std::optional<DynamicCollectionType> collection_type_from_byte(uint8_t byte);

// Byte length of a sub-tree collection: the kind byte and a tree header.
inline constexpr size_t SUBTREE_COLLECTION_SIZE = 1 + BtreeHeader::SERIALIZED_SIZE;

// Size of the inline leaf image of n values of `value_bytes` bytes in all.
inline size_t inline_leaf_required(size_t n, size_t value_bytes, Width value_width) {
  return 4 + value_bytes + (value_width ? 0 : 4 * n);
}

// Whether a leaf image of that size may be stored inline.
inline bool fits_inline(size_t required, uint64_t page_size) { return required < page_size / 2; }

// A parsed collection: the inline leaf's bytes (checked: a well-formed leaf
// of values in strictly ascending order) or the sub-tree's header.
struct InlineCollection {
  ByteView leaf;
};
using ParsedCollection = std::variant<InlineCollection, BtreeHeader>;

struct DynamicCollection {
  // 1 followed by the leaf image.
  static ByteString make_inline_data(ByteView leaf);
  // 3 followed by the header's stored form: 33 bytes.
  static ByteString make_subtree_data(const BtreeHeader& header);

  // Checks and parses stored collection bytes; a value sub-tree's keys are
  // the values, so `value_width`, `value_valid` and `compare` are the value
  // type's. Corrupted for an unknown kind, a short sub-tree collection or an
  // inline leaf that does not hold together.
  static StorageResult<ParsedCollection> parse(ByteView bytes, Width value_width,
                                               BytesValid value_valid, KeyCompare compare);
  // The sub-tree header of a collection, none for an inline one, checking
  // only the kind and the length (what the page walks need).
  static StorageResult<std::optional<BtreeHeader>> subtree_header(ByteView bytes);
};

// Writes the inline leaf image of `values` (ascending, distinct) into a new
// buffer of exactly the required size.
ByteString build_inline_leaf(const std::vector<ByteView>& values, Width value_width);

}  // namespace zelk
