#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sacrifice_fixture.h"
#include "store/internal/sacrifice_review.h"

namespace store::testing {
namespace {

using Strings = std::vector<std::string>;

SacrificeHit hit(uint32_t game, uint16_t ply, SacVerdict verdict = SacVerdict::Pending) {
  SacrificeHit h;
  h.game_id = game;
  h.ply = ply;
  h.san = "Nxe5";
  h.material_delta_cp = -320;
  h.fen_before = "before";
  h.fen_after = "after";
  h.fen_after_ply = ply + 4;
  h.verdict = verdict;
  return h;
}

std::vector<uint64_t> pending_keys(const Db& db) {
  auto pending = pending_sacrifices(db);
  EXPECT_TRUE(pending) << pending.error().to_string();
  std::vector<uint64_t> keys;
  if (pending) {
    for (const auto& [key, h] : *pending) {
      EXPECT_EQ(key, sacrifice_key(h.game_id, h.ply));
      keys.push_back(key);
    }
  }
  return keys;
}

TEST(SacrificeReview, TheUsersVerdictDecidesWhatIsPending) {
  QueryDb q;
  put_hit(q.store(), hit(2, 9));
  put_hit(q.store(), hit(1, 30, SacVerdict::Sacrifice));
  put_hit(q.store(), hit(1, 7));
  put_hit(q.store(), hit(3, 4, SacVerdict::Blunder));
  EXPECT_EQ(pending_keys(*q.db), (std::vector<uint64_t>{sacrifice_key(1, 7), sacrifice_key(2, 9)}));

  // The user's "pending" wins over the record's sacrifice, and a user
  // verdict on a pending record takes it out.
  ASSERT_TRUE(set_sacrifice_verdict(*q.db, 1, 30, SacVerdict::Pending));
  ASSERT_TRUE(set_sacrifice_verdict(*q.db, 2, 9, SacVerdict::Blunder));
  // A verdict for a key without a candidate is stored all the same.
  ASSERT_TRUE(set_sacrifice_verdict(*q.db, 40, 1, SacVerdict::Unclear));
  EXPECT_EQ(pending_keys(*q.db), (std::vector<uint64_t>{sacrifice_key(1, 7), sacrifice_key(1, 30)}));

  // A stored verdict that names no value fails the whole call.
  put_raw(q.store(), tables::kSacVerdict, sacrifice_key(1, 7), {4, 0, 0, 0});
  auto damaged = pending_sacrifices(*q.db);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), Error::Kind::Encoding);
}

TEST(SacrificeReview, SavedEvaluationsReplaceRecordsButNotTheUsersVerdict) {
  QueryDb q;
  put_hit(q.store(), hit(1, 7));
  put_hit(q.store(), hit(2, 9));
  ASSERT_TRUE(set_sacrifice_verdict(*q.db, 2, 9, SacVerdict::Pending));
  ASSERT_TRUE(save_sacrifice_evals(*q.db, {}));
  EXPECT_EQ(stored_candidates(q.store()), (std::vector<SacrificeHit>{hit(1, 7), hit(2, 9)}));

  auto judged = *pending_sacrifices(*q.db);
  ASSERT_EQ(judged.size(), 2u);
  for (auto& [key, h] : judged) {
    h.eval_before_cp = 20;
    h.eval_after_cp = -400;
    h.verdict = SacVerdict::Blunder;
  }
  ASSERT_TRUE(save_sacrifice_evals(*q.db, judged));
  const auto stored = stored_candidates(q.store());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], judged[0].second);
  EXPECT_EQ(stored[1], judged[1].second);
  EXPECT_EQ(pending_keys(*q.db), (std::vector<uint64_t>{sacrifice_key(2, 9)}));
}

// Results judged on candidates that a scan has since replaced: only a key
// that still holds the same candidate (both positions and the window's
// end) takes its result; the others are passed over in the same call.
TEST(SacrificeReview, SavedEvaluationsSkipCandidatesAScanReplaced) {
  QueryDb q;
  struct Case {
    const char* name;
    bool stored_at_key;  // the key holds a candidate when the result is saved
    void (*rescan)(SacrificeHit&);
    bool takes_result;
  };
  const std::vector<Case> cases = {
      {"same candidate", true, [](SacrificeHit&) {}, true},
      {"same candidate, other move text and material", true,
       [](SacrificeHit& h) {
         h.san = "Bxh7+";
         h.material_delta_cp = -100;
       },
       true},
      {"key no longer stored", false, [](SacrificeHit&) {}, false},
      {"other position before", true, [](SacrificeHit& h) { h.fen_before = "before2"; }, false},
      {"other window end", true, [](SacrificeHit& h) { h.fen_after = "after2"; }, false},
      {"other window length", true, [](SacrificeHit& h) { h.fen_after_ply += 2; }, false},
  };
  std::vector<KeyedSacrifice> results;
  std::vector<SacrificeHit> expected;
  for (uint16_t i = 0; i < cases.size(); ++i) {
    const SacrificeHit original = hit(10, 2 * i + 1);
    SacrificeHit judged = original;
    judged.eval_before_cp = 80;
    judged.eval_after_cp = 40;
    judged.verdict = SacVerdict::Sacrifice;
    results.emplace_back(sacrifice_key(original.game_id, original.ply), judged);
    if (!cases[i].stored_at_key) continue;
    SacrificeHit now = original;
    cases[i].rescan(now);
    put_hit(q.store(), now);
    if (cases[i].takes_result) {
      expected.push_back(judged);  // the judged record replaces the stored one whole
    } else {
      expected.push_back(now);
    }
  }
  ASSERT_TRUE(save_sacrifice_evals(*q.db, results));
  EXPECT_EQ(stored_candidates(q.store()), expected);
}

TEST(SacrificeReview, TagsAreTrimmedAndFoldedOnAsciiLetters) {
  QueryDb q;
  struct Case {
    const char* name;
    Strings given;
    Strings stored;
  };
  const std::vector<Case> cases = {
      {"trim, blanks and repeats",
       {" Greek gift ", "greek GIFT", "", "Opening", "opening "},
       {"Greek gift", "Opening"}},
      {"only ASCII letters fold", {"\u00c9", "\u00e9", "\u00c9 "}, {"\u00c9", "\u00e9"}},
      {"Unicode white space", {"\u00a0aanval\u2003", "\t\n"}, {"aanval"}},
      {"other characters exactly", {"a-b", "a_b", "A-B"}, {"a-b", "a_b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = set_sacrifice_tags(*q.db, 12, 31, c.given);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.stored);
    auto counts = sacrifice_tag_counts(*q.db);
    ASSERT_TRUE(counts);
    ASSERT_EQ(counts->size(), c.stored.size());
  }

  // Only blank texts remove the list; removing again is no error.
  for (int round = 0; round < 2; ++round) {
    auto removed = set_sacrifice_tags(*q.db, 12, 31, Strings{" ", ""});
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->empty());
    EXPECT_TRUE(sacrifice_tag_counts(*q.db)->empty());
  }
}

TEST(SacrificeReview, TagCountsByCountThenLowerCasedText) {
  QueryDb q;
  // Tags on keys that no candidate has are counted too.
  ASSERT_TRUE(set_sacrifice_tags(*q.db, 1, 1, Strings{"Aanval", "zet"}));
  ASSERT_TRUE(set_sacrifice_tags(*q.db, 1, 2, Strings{"Aanval", "Blunder"}));
  ASSERT_TRUE(set_sacrifice_tags(*q.db, 2, 1, Strings{"aanval", "blunder"}));
  ASSERT_TRUE(set_sacrifice_tags(*q.db, 3, 1, Strings{"Zet", "\u00c9clat"}));
  auto counts = sacrifice_tag_counts(*q.db);
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 7u);
  EXPECT_EQ((*counts)[0], (TagCount{"Aanval", 2}));
  // Equal counts by lower-cased text; "Zet" and "zet" tie on it.
  EXPECT_EQ((*counts)[1], (TagCount{"aanval", 1}));
  const Strings middle = {(*counts)[2].tag, (*counts)[3].tag};
  EXPECT_TRUE((middle == Strings{"Blunder", "blunder"}) || (middle == Strings{"blunder", "Blunder"}));
  const Strings last = {(*counts)[4].tag, (*counts)[5].tag};
  EXPECT_TRUE((last == Strings{"Zet", "zet"}) || (last == Strings{"zet", "Zet"}));
  EXPECT_EQ((*counts)[6], (TagCount{"\u00c9clat", 1}));  // "é" sorts after ASCII bytewise

  put_raw(q.store(), tables::kSacTags, 99, {5, 0, 0, 0, 0, 0, 0, 0});
  auto damaged = sacrifice_tag_counts(*q.db);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), Error::Kind::Encoding);
}

}  // namespace
}  // namespace store::testing
