// Seeded model tests: random inserts, removals, lookups, ranges in both
// directions (inverted bounds included) and skipping with shortfalls on a
// table, and random inserts and removals on multimap tables whose value sets
// cross the inline/sub-tree thresholds both ways, all checked against
// std::map / std::multimap, with commits (followed by checksum verification
// of every table) and aborts in between.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "model_rng.h"
#include "table_fixture.h"

namespace zelk::testing {
namespace {

using TableModel = std::map<uint64_t, ByteString>;

// Gives the keys in the half-open range from lo up to but not including hi, ascending; a missing
// bound is open. With keys 3, 5 and 8, lo = 3 and hi = 8 give 3 and 5.
std::vector<uint64_t> model_keys(const TableModel& m, std::optional<uint64_t> lo,
                                 std::optional<uint64_t> hi) {
  std::vector<uint64_t> out;
  // Equal or inverted bounds are an empty range, not an error, and the table is held to the same
  // rule.
  if (lo && hi && *lo >= *hi) return out;
  for (const auto& [k, v] : m) {
    if (lo && k < *lo) continue;
    if (hi && k >= *hi) continue;
    out.push_back(k);
  }
  return out;
}

void check_range(const Table<uint64_t, Bytes>& table, const TableModel& model, Rng& rng) {
  std::optional<uint64_t> lo, hi;
  // Keys stay below 2000, so a bound can fall past the last one. The two bounds are drawn
  // independently, which is how inverted ranges arise.
  if (rng.chance(60)) lo = rng.below(2200);
  if (rng.chance(60)) hi = rng.below(2200);
  RangeBounds bounds = lo && hi ? KeyRange<uint64_t>::between(*lo, *hi)
                       : lo     ? KeyRange<uint64_t>::from(*lo)
                       : hi     ? KeyRange<uint64_t>::below(*hi)
                                : KeyRange<uint64_t>::all();
  std::vector<uint64_t> expected = model_keys(model, lo, hi);
  auto range = table.range(bounds);
  ASSERT_TRUE(range.has_value());
  // Consume from both ends in a random mix, with random skips.
  size_t front = 0, back = expected.size();
  // Entries from front up to back are those not yet consumed. Skips can empty the range but do not
  // end the loop; it ends when a single step from either end finds nothing left.
  while (true) {
    int op = int(rng.below(4));
    if (op == 0 || op == 1) {
      auto item = op == 0 ? range->next() : range->next_back();
      ASSERT_TRUE(item.has_value());
      if (front == back) {
        ASSERT_FALSE(item->has_value());
        break;
      }
      ASSERT_TRUE(item->has_value());
      uint64_t want = op == 0 ? expected[front++] : expected[--back];
      ASSERT_EQ(*(*item)->first.value(), want);
      ByteView v = (*item)->second.bytes();
      ASSERT_TRUE(std::ranges::equal(v, model.at(want)));
    } else {
      size_t n = 1 + rng.below(6);
      size_t left = back - front;
      size_t shortfall = op == 2 ? range->advance_by(n) : range->advance_back_by(n);
      size_t taken = std::min(n, left);
      // The shortfall is the part of the skip that could not be made: with 3 entries left and n =
      // 5, taken is 3 and the shortfall 2. Because taken is capped at left, front cannot pass back
      // and the subtraction above cannot wrap.
      ASSERT_EQ(shortfall, n - taken);
      if (op == 2) front += taken;
      else back -= taken;
    }
  }

  // The same range walked a leaf at a time, after a few single steps from
  // either end: every entry between them, once, in key order.
  auto walk = table.range(bounds);
  ASSERT_TRUE(walk.has_value());
  front = 0;
  back = expected.size();
  // Takes up to three single steps, fewer if the range runs out, and moves front along so that the
  // remaining slice of expected stays known.
  for (size_t steps = rng.below(4); steps > 0 && front < back; --steps, ++front) ASSERT_TRUE(walk->next().has_value());
  for (size_t steps = rng.below(4); steps > 0 && front < back; --steps) {
    --back;
    ASSERT_TRUE(walk->next_back().has_value());
  }
  std::vector<ByteString> walked;
  // The bytes are copied inside the callback, so the comparison below does not depend on how long
  // a view stays valid.
  ASSERT_TRUE(walk->for_each_value([&](ByteView v) { walked.emplace_back(v.begin(), v.end()); }).has_value());
  ASSERT_EQ(walked.size(), back - front);
  // With 10 expected keys, 2 steps from the front and 3 from the back, five values remain and must
  // match expected[2] to expected[6].
  for (size_t i = 0; i < walked.size(); ++i) ASSERT_EQ(walked[i], model.at(expected[front + i])) << i;
  // The leaf walk must also use up the range, so a later single step finds nothing.
  ASSERT_FALSE(walk->next()->has_value());
}

TEST(TableModel, TableAgainstStdMap) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    TableStore db;
    // The model follows the open transaction, while committed is the state an abort returns to. It
    // starts empty, which also covers an abort before the first commit.
    TableModel committed, model;
    // Declared before the table so that, when a failed assertion leaves the test early, the table
    // handle is destroyed while its transaction still exists.
    auto txn = db.begin();
    auto table = std::make_unique<Table<uint64_t, Bytes>>(txn->open_table<uint64_t, Bytes>("t"));
    for (int step = 0; step < 3000; ++step) {
      // Out of 100 draws, 45 insert, 25 remove, 15 look up, 12 check a range, 2 commit and 1
      // aborts.
      int op = int(rng.below(100));
      uint64_t key = rng.below(2000);
      if (op < 45) {
        // About one value in twenty is 2000 to 7999 bytes long; the others have 0 to 119 bytes, so
        // empty values are covered too.
        size_t n = rng.chance(5) ? 2000 + rng.below(6000) : rng.below(120);
        ByteString value = rng.bytes(n);
        auto previous = table->insert(key, value);
        ASSERT_TRUE(previous.has_value()) << previous.error().to_string();
        auto it = model.find(key);
        // The old value is compared before the model is overwritten, since the iterator refers to
        // the entry that is about to change.
        ASSERT_EQ(previous->has_value(), it != model.end());
        if (it != model.end()) {
          ASSERT_TRUE(std::ranges::equal((*previous)->bytes(), it->second));
        }
        model[key] = value;
      } else if (op < 70) {
        auto removed = table->remove(key);
        ASSERT_TRUE(removed.has_value());
        auto it = model.find(key);
        ASSERT_EQ(removed->has_value(), it != model.end());
        if (it != model.end()) {
          ASSERT_TRUE(std::ranges::equal((*removed)->bytes(), it->second));
          model.erase(it);
        }
      } else if (op < 85) {
        auto got = table->get(key);
        ASSERT_TRUE(got.has_value());
        auto it = model.find(key);
        ASSERT_EQ(got->has_value(), it != model.end());
        if (it != model.end()) {
          ASSERT_TRUE(std::ranges::equal((*got)->bytes(), it->second));
        }
      } else if (op < 97) {
        check_range(*table, model, rng);
      } else {
        // The handle has to close first: closing a table stages its root in the transaction, which
        // must still be alive and not yet flushed.
        table.reset();
        if (op < 99) {
          db.commit(std::move(txn));
          committed = model;
          ASSERT_TRUE(*db.read_tree().verify_checksums());
        } else {
          db.abort(std::move(txn));
          model = committed;
        }
        txn = db.begin();
        table = std::make_unique<Table<uint64_t, Bytes>>(txn->open_table<uint64_t, Bytes>("t"));
      }
      ASSERT_EQ(table->len(), model.size());
      // A failed ASSERT inside check_range returns from that helper alone, so the loop has to look
      // for it and stop here.
      if (::testing::Test::HasFatalFailure()) return;
    }
    table.reset();
    db.commit(std::move(txn));
    ASSERT_TRUE(*db.read_tree().verify_checksums());
  }
}

// A multimap model over key type K and value type V (values in stored
// bytes, ordered like the store orders them).
template <StoredKey K, StoredKey V>
void run_multimap_model(uint64_t seed, int steps, ByteString busiest,
                        std::function<typename Value<K>::Decoded(Rng&, ByteString&)> make_key,
                        std::function<ByteString(Rng&, uint64_t key)> make_value) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Rng rng(seed);
  TableStore db;
  // Sets sort by the store's own comparison, so walking a set gives the order in which the table
  // must return values. The lambda captures nothing and is therefore default constructible, which
  // model[key] needs to create a new set.
  auto less = [](const ByteString& a, const ByteString& b) { return Value<V>::compare(a, b) < 0; };
  using Set = std::set<ByteString, decltype(less)>;
  // The outer map orders keys by their plain stored bytes, which need not be the store's key
  // order; the sorted lookups at the end sort again for that reason.
  std::map<ByteString, Set> model, committed;
  // Counts key and value pairs, not keys, because that is what the length of a multimap table
  // means.
  auto count = [](const std::map<ByteString, Set>& m) {
    uint64_t n = 0;
    for (const auto& [k, s] : m) n += s.size();
    return n;
  };

  bool crossed_up = false, crossed_back = false;
  auto txn = db.begin();
  // Captures txn by reference, so the same lambda opens the table in whichever transaction is
  // current.
  auto open = [&] {
    return std::make_unique<MultimapTable<K, V>>(txn->template open_multimap<K, V>("m"));
  };
  auto table = open();
  // Compares one key's values in order. For a set of 3 and 7, remaining must be 2 before reading,
  // then 3, 7 and an end follow. A key that is absent gives an empty iterator, not an error.
  auto check_key = [&](const typename Value<K>::Decoded& key, const ByteString& key_bytes) {
    auto values = table->get(key);
    ASSERT_TRUE(values.has_value());
    auto it = model.find(key_bytes);
    size_t expected = it == model.end() ? 0 : it->second.size();
    ASSERT_EQ(values->remaining(), expected);
    if (it != model.end()) {
      for (const ByteString& want : it->second) {
        auto got = values->next();
        ASSERT_TRUE(got.has_value() && got->has_value());
        ASSERT_TRUE(std::ranges::equal((*got)->bytes(), want));
      }
    }
    auto end = values->next();
    ASSERT_TRUE(end.has_value());
    ASSERT_FALSE(end->has_value());
  };

  for (int step = 0; step < steps; ++step) {
    ByteString key_bytes;
    auto key = make_key(rng, key_bytes);
    // The first stored byte, or 0 for a key with no bytes, tells make_value which key it draws
    // for. The u32 to u64 test is the one that uses it.
    uint64_t key_index = key_bytes.empty() ? 0 : key_bytes[0];
    int op = int(rng.below(100));
    // Grow some sets past the inline limit, then shrink them back.
    bool shrinking = (step / 2000) % 2 == 1;
    // Steps 0 to 1999 grow the sets with 80% inserts and 12% removals, steps 2000 to 3999 shrink
    // them with 20% and 72%, and the next 2000 grow them again.
    if (op < (shrinking ? 20 : 80)) {
      ByteString value = make_value(rng, key_index);
      auto decoded = *Value<V>::from_bytes(value);
      auto present = table->insert(key, decoded);
      ASSERT_TRUE(present.has_value()) << present.error().to_string();
      // Looking the key up may create an empty set, but the insert two lines down fills it at
      // once. Together with the erase after removals this keeps empty sets out of the model.
      bool was = model[key_bytes].contains(value);
      ASSERT_EQ(*present, was);
      model[key_bytes].insert(value);
    } else if (op < 92) {
      ByteString value;
      auto it = model.find(key_bytes);
      // Mostly picks a value that is present, because a random one would often miss and the sets
      // would shrink too slowly. The other draws test removal of values that may be absent.
      if (it != model.end() && rng.chance(85)) {
        auto pick = it->second.begin();
        std::advance(pick, rng.below(it->second.size()));
        value = *pick;
      } else {
        value = make_value(rng, key_index);
      }
      auto decoded = *Value<V>::from_bytes(value);
      auto removed = table->remove(key, decoded);
      ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
      bool was = it != model.end() && it->second.contains(value);
      ASSERT_EQ(*removed, was);
      if (was) {
        it->second.erase(value);
        // Dropping the emptied key keeps each set in the model non-empty, which the random pick
        // above relies on for a valid range.
        if (it->second.empty()) model.erase(it);
      }
    } else if (op < 97) {
      check_key(key, key_bytes);
    } else {
      table.reset();
      // Draws 97 and 98 commit, and 99 commits 70% of the time, so about 0.3% of steps abort.
      if (op < 99 || rng.chance(70)) {
        db.commit(std::move(txn));
        committed = model;
        ASSERT_TRUE(*db.read_tree().verify_checksums());
      } else {
        db.abort(std::move(txn));
        model = committed;
      }
      txn = db.begin();
      table = open();
    }
    ASSERT_EQ(table->len(), count(model));
    if (::testing::Test::HasFatalFailure()) return;
    // A table without entries may have no root, and then there is no collection to inspect.
    if (table->root()) {
      // The kind of the busiest key's collection: 1 inline, 3 sub-tree.
      auto view = BtreeView::create(table->root(), CacheHint::CheckWriteBuffer, nullptr,
                                    db.store.mem, multimap_shape_of<K, V>().outer);
      ASSERT_TRUE(view.has_value());
      auto found = view->get(busiest);
      ASSERT_TRUE(found.has_value());
      // The first byte of the stored collection is its kind; 0 stands for an absent key, so
      // deleting the key does not count as a return to inline.
      uint8_t kind = *found ? (*found)->bytes()[0] : 0;
      if (kind == 3) crossed_up = true;
      if (crossed_up && kind == 1) crossed_back = true;
    }
  }
  // The sets moved into value sub-trees and back.
  EXPECT_TRUE(crossed_up);
  // Without these two checks the run could pass while the sets stayed in one form and the
  // conversions went untested.
  EXPECT_TRUE(crossed_back);
  for (const auto& [k, s] : model) {
    auto key = *Value<K>::from_bytes(k);
    check_key(key, k);
  }
  // Reads below go through the committed root, so the last changes must be closed and committed
  // first.
  table.reset();
  db.commit(std::move(txn));
  ASSERT_TRUE(*db.read_tree().verify_checksums());

  // The committed snapshot read through a read-only handle.
  auto record = **db.read_tree().get_table<K, V>("m", TableKind::Multimap);
  EXPECT_EQ(record.table_length(), count(model));
  auto ro = *ReadOnlyMultimapTable<K, V>::create(record.table_root(), record.table_length(),
                                                 CacheHint::CommittedOnly, nullptr, db.store.mem);
  for (const auto& [k, s] : model) {
    auto values = *ro.get(*Value<K>::from_bytes(k));
    for (const ByteString& want : s) {
      auto got = *values.next();
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(std::ranges::equal(got->bytes(), want));
    }
    ASSERT_FALSE(values.next()->has_value());
    // The same values decoded in place, inline sets and sub-trees alike.
    auto decoded = *ro.get(*Value<K>::from_bytes(k));
    for (const ByteString& want : s) {
      auto got = decoded.next_decoded();
      ASSERT_TRUE(got.has_value() && got->has_value());
      // Encoding the decoded value again allows a comparison by stored bytes, whatever the decoded
      // type is.
      ASSERT_EQ(Value<V>::as_bytes(**got), want);
    }
    ASSERT_FALSE(decoded.next_decoded()->has_value());
    // Taken a stored page at a time, whole, and after a few single steps.
    for (size_t single : {size_t(0), size_t(3)}) {
      auto runs = *ro.get(*Value<K>::from_bytes(k));
      std::vector<ByteString> got;
      // A set of five with single = 3 gives three values here and two from the bulk walk. A set of
      // two runs out early, and the bulk walk must then add nothing.
      for (size_t i = 0; i < single && i < s.size(); ++i) got.push_back(Value<V>::as_bytes(**runs.next_decoded()));
      ASSERT_TRUE(runs.for_each_decoded([&](auto v) { got.push_back(Value<V>::as_bytes(v)); }).has_value());
      ASSERT_EQ(runs.remaining(), 0u);
      ASSERT_TRUE(std::ranges::equal(got, s));
    }
  }
  // Sorted lookups of every key, some twice, in the store's key order: each
  // key's values in order, and an early stop ends the walk.
  std::vector<ByteString> key_bytes;
  for (const auto& [k, s] : model) {
    key_bytes.push_back(k);
    // Repeats a key whenever the list has reached an even size. Keys a, b, c become a, b, b, c, c:
    // the first appears once and each later one twice.
    if (key_bytes.size() % 2 == 0) key_bytes.push_back(k);
  }
  std::sort(key_bytes.begin(), key_bytes.end(),
            [](const ByteString& a, const ByteString& b) { return Value<K>::compare(a, b) < 0; });
  std::vector<typename Value<K>::Decoded> keys;
  std::vector<std::pair<size_t, ByteString>> want;
  for (const ByteString& k : key_bytes) {
    // Decoded keys may point into key_bytes, which is therefore left unchanged from here on.
    keys.push_back(*Value<K>::from_bytes(k));
    // Results carry the position in the key list, so a repeated key is expected to deliver its
    // values again under its second index.
    for (const ByteString& v : model[k]) want.emplace_back(keys.size() - 1, v);
  }
  for (bool in_place : {true, false}) {
    // Runs once over the full result and once with a stop after five values.
    for (size_t stop : {want.size(), size_t(5)}) {
      std::vector<std::pair<size_t, ByteString>> got;
      SortedGetReads reads;
      reads.in_place = in_place;
      auto done = ro.get_sorted(
          std::span<const typename Value<K>::Decoded>(keys),
          [&](size_t i, auto v) {
            got.emplace_back(i, Value<V>::as_bytes(v));
            // Returning false ends the walk, so the value that brings the count to stop is still
            // recorded and is the last one.
            return got.size() < stop;
          },
          reads);
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
      // The minimum keeps the slice inside want if there are fewer than five values.
      ASSERT_EQ(got, std::vector(want.begin(), want.begin() + std::ptrdiff_t(std::min(stop, want.size()))));
    }
  }
}

TEST(TableModel, MultimapU32ToU64) {
  for (uint64_t seed : {11u, 12u}) {
    run_multimap_model<uint32_t, uint64_t>(
        seed, 6000, Value<uint32_t>::as_bytes(0),
        [](Rng& r, ByteString& bytes) {
          // Half the draws are forced to key 0 and one in six of the others hits it too, about 58%
          // in all, which makes it the busiest key.
          uint32_t k = r.chance(50) ? 0 : uint32_t(r.below(6));
          bytes = Value<uint32_t>::as_bytes(k);
          return k;
        },
        // Key 0 draws from a wide range so its set crosses 255 values.
        [](Rng& r, uint64_t key) {
          // Keys other than 0 have at most 40 distinct values, so repeated inserts are common for
          // them.
          return Value<uint64_t>::as_bytes(key == 0 ? r.below(1000) : r.below(40));
        });
  }
}

TEST(TableModel, MultimapU16ToByteStrings) {
  run_multimap_model<uint16_t, Bytes>(
      21, 6000, Value<uint16_t>::as_bytes(0),
      [](Rng& r, ByteString& bytes) {
        uint16_t k = r.chance(50) ? 0 : uint16_t(r.below(5));
        bytes = Value<uint16_t>::as_bytes(k);
        return k;
      },
      [](Rng& r, uint64_t) {
        // About 4% of the values have 500 to 2299 bytes and the rest 0 to 11, so a set can grow
        // large by bytes as well as by count.
        size_t n = r.chance(4) ? 500 + r.below(1800) : r.below(12);
        ByteString v(n);
        // Three letters make short values collide and share prefixes: there are just three
        // distinct values of length one.
        for (auto& b : v) b = uint8_t('a' + r.below(3));
        return v;
      });
}

TEST(TableModel, MultimapTextToU32) {
  run_multimap_model<Text, uint32_t>(
      31, 6000, ByteString{},
      [](Rng& r, ByteString& bytes) {
        // Static storage keeps the returned string_view valid after the lambda has returned.
        static const std::string names[] = {"", "a", "ab", "b", "zz"};
        const std::string& k = names[r.chance(50) ? 0 : r.below(5)];
        bytes = ByteString(k.begin(), k.end());
        return std::string_view(k);
      },
      [](Rng& r, uint64_t) { return Value<uint32_t>::as_bytes(uint32_t(r.below(5000))); });
}

}  // namespace
}  // namespace zelk::testing
