/*
 * Checks how stored keys and values are encoded, ordered and decoded, and how their type names are
 * written. The tests call the static functions of each type's Value directly, with no store
 * involved. Ordering is tested on encoded bytes because compare takes those rather than decoded
 * values. Several expectations spell the bytes out, so an encoder and decoder that changed
 * together would still be caught.
 */
#include "zelk/types.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk {
namespace {

// Takes ints so that literals such as 0xff need no cast; each is cut to its low eight bits.
ByteString bytes(std::initializer_list<int> v) {
  ByteString out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

TEST(KeyOrder, TextAndBytesCompareBytewiseShorterFirst) {
  auto ab = Value<Text>::as_bytes("ab"), abc = Value<Text>::as_bytes("abc");
  EXPECT_TRUE((Value<Text>::compare(ab, abc)) < 0);
  EXPECT_TRUE((Value<Text>::compare(abc, ab)) > 0);
  EXPECT_TRUE((Value<Text>::compare(ab, ab)) == 0);
  // The first differing byte decides before length does, so two zero bytes sort ahead of a single
  // 0xff. Length matters only when one value is a prefix of the other, as with ab and abc.
  EXPECT_TRUE((Value<Bytes>::compare(bytes({0, 0}), bytes({0xff}))) < 0);
  EXPECT_TRUE((Value<Unit>::compare({}, {})) == 0);
}

TEST(KeyOrder, IntegersAreNumericNotLittleEndianBytewise) {
  auto big = Value<uint64_t>::as_bytes(uint64_t(1) << 56);
  auto small = Value<uint64_t>::as_bytes(255);
  EXPECT_EQ(big, bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  // In little-endian form 2^56 starts with a zero byte and 255 with 0xff, so a plain byte
  // comparison would put the larger number first.
  EXPECT_TRUE((Value<uint64_t>::compare(big, small)) > 0);
  // 255 is stored as ff 00 and 256 as 00 01, which again would sort the wrong way round bytewise.
  EXPECT_TRUE((Value<uint16_t>::compare(Value<uint16_t>::as_bytes(255), Value<uint16_t>::as_bytes(256))) < 0);
  // 2^31 has its top bit set and would sort below 7 if it were compared as signed.
  EXPECT_TRUE((Value<uint32_t>::compare(Value<uint32_t>::as_bytes(7), Value<uint32_t>::as_bytes(1u << 31))) < 0);
}

// encode gives the very bytes as_bytes gives, for the types with an
// allocation-free form and for one without.
TEST(Encode, SameBytesAsAsBytes) {
  auto same = [](ByteView encoded, const ByteString& expected) {
    return ByteString(encoded.begin(), encoded.end()) == expected;
  };
  EXPECT_TRUE(same(encode<uint16_t>(0xbeef), Value<uint16_t>::as_bytes(0xbeef)));
  EXPECT_TRUE(same(encode<uint32_t>(0x01020304u), Value<uint32_t>::as_bytes(0x01020304u)));
  EXPECT_TRUE(same(encode<uint64_t>(uint64_t(1) << 56), Value<uint64_t>::as_bytes(uint64_t(1) << 56)));
  EXPECT_TRUE(same(encode<Text>("zé"), Value<Text>::as_bytes("zé")));
  EXPECT_TRUE(same(encode<Text>(""), Value<Text>::as_bytes("")));
  // The temporary behind the view lives until the end of the full expression, so the comparison
  // has to happen in the same statement.
  EXPECT_TRUE(same(encode<Bytes>(ByteView(bytes({0, 255, 7}))), bytes({0, 255, 7})));
  EXPECT_TRUE(same(encode<Unit>(Unit{}), Value<Unit>::as_bytes(Unit{})));
  EXPECT_TRUE(same(encode<SavepointId>(SavepointId{77}), Value<SavepointId>::as_bytes(SavepointId{77})));
  TransactionIdWithPagination t{5, 9};
  EXPECT_TRUE(same(encode<TransactionIdWithPagination>(t),
                   Value<TransactionIdWithPagination>::as_bytes(t)));
}

TEST(KeyOrder, AllocatorStateKeysSortByKindThenRegion) {
  using V = Value<AllocatorStateKey>;
  // Listed in the expected order. Regions 7 and 4096 matter because 4096 is stored as 00 10 00 00,
  // which a bytewise comparison would place before 07 00 00 00.
  std::vector<ByteString> sorted = {
      bytes({1, 9, 9, 9, 9}),  // legacy
      V::as_bytes(AllocatorStateKey::region_entry(0)),
      V::as_bytes(AllocatorStateKey::region_entry(7)),
      V::as_bytes(AllocatorStateKey::region_entry(4096)),
      V::as_bytes(AllocatorStateKey::region_tracker()),
      V::as_bytes(AllocatorStateKey::transaction_id()),
  };
  for (size_t i = 0; i + 1 < sorted.size(); ++i)
    EXPECT_TRUE(V::compare(sorted[i], sorted[i + 1]) < 0) << i;
  // Keys with first byte 0 and 2 compare equal although all five bytes differ, so equality under
  // compare does not mean identical bytes.
  EXPECT_TRUE((V::compare(bytes({0, 1, 2, 3, 4}), bytes({2, 0, 0, 0, 0}))) == 0);
  EXPECT_EQ(V::as_bytes(AllocatorStateKey::region_entry(4096)), bytes({3, 0, 0x10, 0, 0}));
  // A first byte of 6 is refused, and so is a key that is one byte short of five.
  EXPECT_FALSE(V::from_bytes(bytes({6, 0, 0, 0, 0})).has_value());
  EXPECT_FALSE(V::from_bytes(bytes({3, 0, 0, 0})).has_value());
  EXPECT_EQ(V::from_bytes(bytes({3, 7, 0, 0, 0}))->region, 7u);
}

TEST(KeyOrder, TransactionIdWithPagination) {
  using V = Value<TransactionIdWithPagination>;
  auto k = [](uint64_t t, uint64_t p) { return V::as_bytes({t, p}); };
  // The transaction id decides first, so (5, 2) precedes (6, 0) despite its larger second part,
  // which only orders entries of the same transaction.
  EXPECT_TRUE((V::compare(k(5, 2), k(6, 0))) < 0);
  EXPECT_TRUE((V::compare(k(6, 0), k(6, 1))) < 0);
  EXPECT_EQ(V::from_bytes(k(9, 3))->pagination_id, 3u);
}

TEST(PageListValue, LongerStoredValueYieldsCountedEntries) {
  // Room for 400 entries, but the count in the first two bytes says 3, so only 2 + 3 * 8 = 26
  // bytes are used and the 0xee filler is ignored. Encoding the list again gives just those 26.
  ByteString stored(3202, 0xee);
  stored[0] = 3;
  stored[1] = 0;
  for (int i = 0; i < 3; ++i)
    base::store_u64(stored.data() + 2 + 8 * i, PageNumber(1, uint32_t(i), 0).to_u64());
  auto list = Value<PageList>::from_bytes(stored);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->pages.size(), 3u);
  EXPECT_EQ(list->pages[2], PageNumber(1, 2, 0));
  EXPECT_EQ(Value<PageList>::as_bytes(*list).size(), 26u);
  // Too short for its count, or for the count itself.
  EXPECT_FALSE(Value<PageList>::from_bytes(ByteString{1}).has_value());
  // A count of 3 needs 26 bytes, so this value is exactly one byte short.
  ByteString short_list(25, 0);
  short_list[0] = 3;
  EXPECT_FALSE(Value<PageList>::from_bytes(short_list).has_value());
}

TEST(StoredValues, InvalidBytesAreRefusedNotRead) {
  EXPECT_FALSE(Value<uint64_t>::from_bytes(bytes({1, 2, 3})).has_value());
  EXPECT_FALSE(Value<uint16_t>::from_bytes(bytes({1, 2, 3})).has_value());
  // 0xc3 opens a two-byte UTF-8 sequence, and here the second byte is missing.
  EXPECT_FALSE(Value<Text>::from_bytes(bytes({0xc3})).has_value());
  EXPECT_EQ(*Value<Text>::from_bytes(Value<Text>::as_bytes("zé")), "zé");
  EXPECT_FALSE(Value<Unit>::from_bytes(bytes({0})).has_value());
  EXPECT_FALSE(Value<SavepointId>::from_bytes(bytes({0})).has_value());
  auto e = Value<uint32_t>::from_bytes(bytes({1}));
  EXPECT_EQ(e.error().kind(), StorageError::Kind::Corrupted);
}

TEST(TypeNames, StoredFormsAndWidths) {
  struct Case {
    TypeName name;
    std::string text;
    std::optional<size_t> width;
  };
  // A width of nullopt marks a variable-length type, which is different from the width 0 of Unit.
  std::vector<Case> cases = {
      {Value<uint16_t>::type_name(), "u16", 2},
      {Value<uint32_t>::type_name(), "u32", 4},
      {Value<uint64_t>::type_name(), "u64", 8},
      {Value<Text>::type_name(), "&str", std::nullopt},
      {Value<Bytes>::type_name(), "&[u8]", std::nullopt},
      {Value<Unit>::type_name(), "()", 0},
      {Value<AllocatorStateKey>::type_name(), "zelk::AllocatorStateKey", 5},
      {Value<TransactionIdWithPagination>::type_name(), "zelk::TransactionIdWithPagination", 16},
      {Value<PageList>::type_name(), "zelk::PageList", std::nullopt},
      {Value<SavepointId>::type_name(), "zelk::SavepointId", 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.name.name, c.text);
    EXPECT_EQ(c.name.classification, TypeClassification::Internal);
  }
  // The stored form is one classification byte followed by the name, so u64 takes 4 bytes and the
  // 14 characters of zelk::PageList take 15.
  EXPECT_EQ(Value<uint64_t>::type_name().to_bytes(), std::string("\x01u64", 4));
  EXPECT_EQ(Value<PageList>::type_name().to_bytes().size(), 15u);
  // The indices 6, 7 and 9 depend on the order of the list above, so a new case belongs at its
  // end.
  EXPECT_EQ(cases[6].text.size(), 23u);
  EXPECT_EQ(cases[7].text.size(), 33u);
  EXPECT_EQ(cases[9].text.size(), 17u);
  EXPECT_EQ(Value<uint16_t>::byte_width, 2u);
  EXPECT_EQ(Value<Unit>::byte_width, 0u);
  EXPECT_FALSE(Value<Text>::byte_width.has_value());

  auto back = TypeName::from_bytes(std::string("\x02mine", 5));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->classification, TypeClassification::UserDefined);
  EXPECT_EQ(back->name, "mine");
  // Refused in turn: no classification byte at all, a classification of 4, and a name holding
  // 0xff, which never occurs in UTF-8.
  EXPECT_FALSE(TypeName::from_bytes("").has_value());
  EXPECT_FALSE(TypeName::from_bytes(std::string("\x04x", 2)).has_value());
  EXPECT_FALSE(TypeName::from_bytes(std::string("\x01\xff", 2)).has_value());
}

}  // namespace
}  // namespace zelk
