// Table definition records: the byte layout, decoding of damaged records,
// and the kind, type and width checks with their texts.
#include <gtest/gtest.h>

#include "zelk/table_definition.h"

namespace zelk {
namespace {

// Takes ints so that tests can list byte values and character literals together; each is cut to
// its low 8 bits.
ByteString bytes_of(std::initializer_list<int> v) {
  ByteString out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

void append(ByteString& out, const ByteString& more) { out.insert(out.end(), more.begin(), more.end()); }

// The parts add up as 1 kind + 8 length + 33 root + 5 key width + 5 value width + 8 alignments + 4
// for N + 5 key name + 4 value name = 73. The fixed part therefore ends at offset 64, and the
// tests below that patch bytes by index depend on these offsets.
TEST(TableDefinition, NewTextToU32RecordIsSeventyThreeBytes) {
  auto d = InternalTableDefinition::make<Text, uint32_t>(TableKind::Normal, std::nullopt, 0);
  ByteString expected = bytes_of({3});
  append(expected, ByteString(8, 0));        // length
  append(expected, ByteString(1 + 32, 0));   // no root
  // An absent width still takes its flag byte and four value bytes, so later fields keep their
  // offsets whatever the types are.
  append(expected, bytes_of({0, 0, 0, 0, 0}));  // key width absent
  append(expected, bytes_of({1, 4, 0, 0, 0}));  // value width 4
  append(expected, bytes_of({1, 0, 0, 0, 1, 0, 0, 0}));  // alignments
  // N is the byte length of the key type name including its leading classification byte: 1 + 4 for
  // "&str". The value name has no length of its own and runs from 64 + N = 69 to the end of the
  // record.
  append(expected, bytes_of({5, 0, 0, 0}));              // N
  append(expected, bytes_of({1, '&', 's', 't', 'r'}));
  append(expected, bytes_of({1, 'u', '3', '2'}));
  ASSERT_EQ(expected.size(), 73u);
  EXPECT_EQ(d.as_bytes(), expected);
  // Decoding the hand-built bytes, not the output of as_bytes, keeps a matching mistake in encoder
  // and decoder from passing unseen.
  auto back = InternalTableDefinition::from_bytes(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
}

TEST(TableDefinition, RoundTripsEveryStoredTypePair) {
  // Both 64-bit halves of the checksum are non-zero, so a round trip that dropped either half
  // would fail the comparison.
  BtreeHeader root{PageNumber(2, 77, 3), (Checksum(0x1122334455667788ull) << 64) | 99, 12345};
  std::vector<InternalTableDefinition> records = {
      InternalTableDefinition::make<Text, uint64_t>(TableKind::Normal, root, 12345),
      InternalTableDefinition::make<uint64_t, Bytes>(TableKind::Multimap, root, 7),
      InternalTableDefinition::make<uint16_t, Bytes>(TableKind::Multimap, std::nullopt, 0),
      InternalTableDefinition::make<AllocatorStateKey, Bytes>(TableKind::Normal, root, 1),
      InternalTableDefinition::make<TransactionIdWithPagination, PageList>(TableKind::Normal,
                                                                           std::nullopt, 0),
      InternalTableDefinition::make<Unit, SavepointId>(TableKind::Normal, std::nullopt, 0),
  };
  for (const auto& d : records) {
    auto back = InternalTableDefinition::from_bytes(d.as_bytes());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, d);
  }
  // Equality alone would not show what a type was stored as, so the width and the private name are
  // also checked by value.
  auto sys = InternalTableDefinition::make<AllocatorStateKey, Bytes>(TableKind::Normal, root, 1);
  EXPECT_EQ(sys.fixed_key_size(), std::optional<size_t>(5));
  EXPECT_EQ(sys.private_key_type().name, "zelk::AllocatorStateKey");
}

TEST(TableDefinition, AbsentFlagsHideTheirFields) {
  auto d = InternalTableDefinition::make<Text, Bytes>(TableKind::Normal, std::nullopt, 0);
  ByteString b = d.as_bytes();
  // Offset 9 holds the root flag and 10 to 41 the root itself. The flag stays 0, so the decoder
  // has to ignore the filler instead of returning it as a root.
  for (size_t i = 10; i < 42; ++i) b[i] = 0xAB;  // root bytes with the flag 0
  // The width flags sit at 42 and 47, which puts the first byte of each width at 43 and 48.
  b[43] = 9;                                       // key width with the flag 0
  b[48] = 9;
  auto back = InternalTableDefinition::from_bytes(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->table_root().has_value());
  EXPECT_FALSE(back->fixed_key_size().has_value());
  EXPECT_FALSE(back->fixed_value_size().has_value());
}

TEST(TableDefinition, DamagedRecordsAreCorruptedNeverACrash) {
  ByteString good = InternalTableDefinition::make<Text, uint32_t>(TableKind::Normal, {}, 0).as_bytes();
  struct Case {
    const char* what;
    std::function<void(ByteString&)> damage;
  };
  // Each entry breaks one thing in a good 73-byte record. A size of 63 cuts the last byte of N; N
  // = 200 would end the key name at 264; a size of 69 ends exactly after the key name and leaves
  // no value name; 0xFF cannot occur in UTF-8.
  std::vector<Case> cases = {
      {"legacy kind 1", [](ByteString& b) { b[0] = 1; }},
      {"legacy kind 2", [](ByteString& b) { b[0] = 2; }},
      {"unknown kind", [](ByteString& b) { b[0] = 9; }},
      {"shorter than the fixed part", [](ByteString& b) { b.resize(63); }},
      {"empty", [](ByteString& b) { b.clear(); }},
      {"N beyond the record", [](ByteString& b) { b[60] = 200; }},
      {"huge N", [](ByteString& b) { b[63] = 0xFF; }},
      {"empty key type name", [](ByteString& b) { b[60] = 0; }},
      {"bad classification", [](ByteString& b) { b[64] = 7; }},
      {"no value type name", [](ByteString& b) { b.resize(69); }},
      {"value name not UTF-8", [](ByteString& b) { b.back() = 0xFF; }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps the damage from adding up.
    ByteString b = good;
    c.damage(b);
    auto r = InternalTableDefinition::from_bytes(b);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted) << c.what;
  }
}

TEST(TableDefinition, KindCheckComesBeforeTypes) {
  auto multimap = InternalTableDefinition::make<Text, uint32_t>(TableKind::Multimap, {}, 0);
  // Kind, key type and value type all differ here, so the error returned shows which check runs
  // first.
  auto r = multimap.check_match<uint64_t, Bytes>(TableKind::Normal, "games");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TableError::Kind::TableIsMultimap);
  EXPECT_EQ(r.error().to_string(), "games is a multimap table");

  auto normal = InternalTableDefinition::make<Text, uint32_t>(TableKind::Normal, {}, 0);
  r = normal.check_match<uint64_t, Bytes>(TableKind::Multimap, "games");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "games is not a multimap table");
}

TEST(TableDefinition, TypeMismatchNamesTheStoredTypes) {
  auto d = InternalTableDefinition::make<uint64_t, Bytes>(TableKind::Normal, {}, 0);
  auto r = d.check_match<uint64_t, uint32_t>(TableKind::Normal, "blobs");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TableError::Kind::TableTypeMismatch);
  EXPECT_EQ(r.error().to_string(), "blobs is of type Table<u64, &[u8]>");
  // The extra parentheses stop the macro from splitting its argument at the comma between the
  // template arguments.
  EXPECT_TRUE((d.check_match<uint64_t, Bytes>(TableKind::Normal, "blobs").has_value()));
}

TEST(TableDefinition, WidthAndAlignmentChangesAreReported) {
  // Same names, but the stored value width is absent while u32 has width 4.
  InternalTableDefinition d(TableKind::Normal, std::nullopt, 0, std::nullopt, std::nullopt,
                            TypeName::internal("&str"), TypeName::internal("u32"));
  // The names match, so the type check passes and the width comparison is what fails: None stored
  // against 4 for uint32_t.
  auto r = d.check_match<Text, uint32_t>(TableKind::Normal, "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TableError::Kind::TypeDefinitionChanged);
  EXPECT_EQ(r.error().to_string(),
            "Current definition of u32 does not match stored definition (width=None, alignment=1)");

  InternalTableDefinition aligned(TableKind::Normal, std::nullopt, 0, std::nullopt, size_t(4),
                                  TypeName::internal("&str"), TypeName::internal("u32"), 1, 8);
  // The width of 4 is right this time, so the value alignment of 8 is the one thing left to
  // reject. This form of the check takes no key or value type arguments.
  auto a = aligned.check_match_untyped(TableKind::Normal, "t");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().to_string(),
            "Current definition of u32 does not match stored definition (width=Some(4), alignment=8)");
}

}  // namespace
}  // namespace zelk
