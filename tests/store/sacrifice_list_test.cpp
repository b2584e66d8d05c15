#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "openings/catalog.h"
#include "rules/fen.h"
#include "sacrifice_fixture.h"
#include "store/games_query.h"
#include "store/internal/games_table.h"
#include "store/internal/reclassify.h"
#include "store/internal/sacrifice_list.h"
#include "store/internal/sacrifice_review.h"

namespace store::testing {
namespace {

using Ids = std::vector<uint32_t>;

constexpr uint32_t kUnknownOpening = 40;  // a stored game the catalogue cannot name
constexpr uint32_t kNeverStored = 41;     // a candidate whose game id was never used

// The offer games scanned: one candidate in each (the Greek gift from a
// second scan with a lower floor), verdicts, evaluations and tags set by
// hand, the hung-knight game deleted afterwards, and two candidates whose
// games the catalogue cannot name or that never existed.
class SacrificeList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(scan(*q.db, per_piece()), 5u);
    SacScanConfig greek = general(200);
    greek.append = true;
    ASSERT_EQ(scan(*q.db, greek), 1u);

    ASSERT_TRUE(set_sacrifice_verdict(*q.db, kExchange, 24, SacVerdict::Blunder));
    auto pending = *pending_sacrifices(*q.db);
    for (auto& [key, h] : pending) {
      if (h.game_id != kLegal) continue;
      h.eval_before_cp = 50;
      h.eval_after_cp = -600;
      h.verdict = SacVerdict::Sacrifice;
      ASSERT_TRUE(save_sacrifice_evals(*q.db, std::vector<KeyedSacrifice>{{key, h}}));
    }
    ASSERT_TRUE(set_sacrifice_tags(*q.db, kGreekGift, 13, std::vector<std::string>{"Aanval", "Klassiek"}));
    ASSERT_TRUE(set_sacrifice_tags(*q.db, kWorked, 21, std::vector<std::string>{"blunder?"}));

    // A game with an unplayable first byte: no catalogue name, header texts.
    {
      auto txn = q.store().begin_write();
      ASSERT_TRUE(txn);
      {
        auto games = txn->open_table(tables::kGames);
        ASSERT_TRUE(games);
        core::GameMeta meta;
        meta.white = "Eigen";
        meta.eco = "Z99";
        meta.opening = "Eigen opening";
        const std::vector<uint8_t> moves = {250};
        const auto record = encode_game_record(meta, moves);
        ASSERT_TRUE(games->insert(kUnknownOpening, zelk::ByteView(record)));
      }
      ASSERT_TRUE(txn->commit());
    }
    SacrificeHit odd;
    odd.game_id = kUnknownOpening;
    odd.ply = 1;
    odd.san = "?";
    odd.material_delta_cp = -500;
    odd.fen_before = std::string(rules::kStartFen);
    put_hit(q.store(), odd);
    odd.game_id = kNeverStored;
    put_hit(q.store(), odd);

    auto deleted = q.db->delete_game(kHungKnight);
    ASSERT_TRUE(deleted && *deleted);
  }

  SacList list(const SacFilter& f) {
    auto out = list_sacrifices_filtered(*q.db, f);
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? *out : SacList{};
  }

  Ids ids(const SacFilter& f) {
    const SacList l = list(f);
    Ids out;
    for (const auto& row : l.hits) out.push_back(row.game_id);
    EXPECT_EQ(l.total, out.size());
    return out;
  }

  // The label a game of the fixture shows when classified from its moves.
  std::string catalogue_label(uint32_t id) {
    auto game = q.db->game(id);
    EXPECT_TRUE(game && *game);
    auto opening = openings::classify((*game)->second);
    EXPECT_TRUE(opening);
    return opening ? opening->eco + " " + opening->name : "";
  }

  QueryDb q{offer_games()};
};

TEST_F(SacrificeList, UnfilteredRowsJoinEverything) {
  const SacList l = list(SacFilter{});
  EXPECT_EQ(l.total, 8u);
  ASSERT_EQ(l.hits.size(), 8u);
  Ids order;
  for (const auto& row : l.hits) order.push_back(row.game_id);
  EXPECT_EQ(order, (Ids{kGreekGift, kExchange, kLegal, kEnPassant, kHungKnight, kWorked, kUnknownOpening,
                        kNeverStored}));

  const SacHitView& legal = l.hits[2];
  EXPECT_EQ(legal.ply, 9);
  EXPECT_EQ(legal.san, "Nxe5");
  EXPECT_EQ(legal.material_delta_cp, -700);
  EXPECT_EQ(legal.eval_before_cp, 50);
  EXPECT_EQ(legal.eval_after_cp, -600);
  EXPECT_EQ(legal.swing_cp, 650);
  EXPECT_EQ(legal.verdict, SacVerdict::Sacrifice);
  EXPECT_EQ(legal.piece, 'Q');
  EXPECT_EQ(legal.square, "d1");
  EXPECT_EQ(legal.white, "Legall");
  EXPECT_EQ(legal.black, "Saint Brie");
  EXPECT_EQ(legal.white_elo, 1900);
  EXPECT_EQ(legal.black_elo, 0);
  EXPECT_EQ(legal.min_elo, 0);
  EXPECT_EQ(legal.eco + " " + legal.opening, catalogue_label(kLegal));
  EXPECT_TRUE(legal.tags.empty());

  EXPECT_EQ(l.hits[0].tags, (std::vector<std::string>{"Aanval", "Klassiek"}));
  EXPECT_EQ(l.hits[0].piece, 'B');
  EXPECT_EQ(l.hits[0].square, "h7");
  EXPECT_EQ(l.hits[1].verdict, SacVerdict::Blunder);  // the user's, over the record's pending
  EXPECT_EQ(l.hits[1].swing_cp, std::nullopt);
  EXPECT_EQ(l.hits[3].square, "d5");  // the pawn taken en passant

  // The deleted game's candidate lists with nothing from the game.
  const SacHitView& deleted = l.hits[4];
  EXPECT_EQ(deleted.san, "Ng5");
  EXPECT_EQ(deleted.white, "");
  EXPECT_EQ(deleted.white_elo, 0);
  EXPECT_EQ(deleted.piece, std::nullopt);
  EXPECT_EQ(deleted.square, std::nullopt);
  EXPECT_EQ(deleted.eco, "");
  EXPECT_EQ(deleted.opening, "");

  // Unplayable moves: the header's texts; no offer.
  EXPECT_EQ(l.hits[6].eco, "Z99");
  EXPECT_EQ(l.hits[6].opening, "Eigen opening");
  EXPECT_EQ(l.hits[6].piece, std::nullopt);
}

TEST_F(SacrificeList, EachConditionOnItsOwn) {
  struct Case {
    const char* name;
    SacFilter filter;
    Ids expected;
  };
  auto f = [](auto set) {
    SacFilter filter;
    set(filter);
    return filter;
  };
  const std::vector<Case> cases = {
      {"user verdict", f([](SacFilter& x) { x.verdict = SacVerdict::Blunder; }), {kExchange}},
      {"engine verdict", f([](SacFilter& x) { x.verdict = SacVerdict::Sacrifice; }), {kLegal}},
      {"pending", f([](SacFilter& x) { x.verdict = SacVerdict::Pending; }),
       {kGreekGift, kEnPassant, kHungKnight, kWorked, kUnknownOpening, kNeverStored}},
      {"rating", f([](SacFilter& x) { x.min_rating = 2000; }), {kGreekGift, kExchange, kWorked}},
      {"rating 0", f([](SacFilter& x) { x.min_rating = 0; }),
       {kGreekGift, kExchange, kLegal, kEnPassant, kHungKnight, kWorked, kUnknownOpening, kNeverStored}},
      {"piece", f([](SacFilter& x) { x.piece = U'N'; }), {kWorked}},
      {"piece lower case", f([](SacFilter& x) { x.piece = U'q'; }), {kLegal}},
      {"kind", f([](SacFilter& x) { x.kind = "Licht"; }), {kGreekGift, kWorked}},
      {"exchange kind", f([](SacFilter& x) { x.kind = "kwaliteit"; }), {kExchange}},
      {"pawn kind", f([](SacFilter& x) { x.kind = "pion"; }), {kEnPassant}},
      {"unknown kind", f([](SacFilter& x) { x.kind = "onbekend"; }), {}},
      {"square", f([](SacFilter& x) { x.square = "G5"; }), {kWorked}},
      {"material", f([](SacFilter& x) { x.material_min = -200; }), {kExchange, kEnPassant}},
      {"material bound inclusive", f([](SacFilter& x) { x.material_max = -320; }),
       {kLegal, kHungKnight, kWorked, kUnknownOpening, kNeverStored}},
      {"evaluation", f([](SacFilter& x) { x.eval_before_min = -1000; }), {kLegal}},
      {"evaluation bound inclusive", f([](SacFilter& x) { x.eval_before_max = 50; }), {kLegal}},
      {"swing", f([](SacFilter& x) { x.swing_min = 0; }), {kLegal}},
      {"swing above", f([](SacFilter& x) { x.swing_max = 649; }), {}},
      {"tag", f([](SacFilter& x) { x.tag = "AAN"; }), {kGreekGift}},
      {"tagged only", f([](SacFilter& x) { x.tagged_only = true; }), {kGreekGift, kWorked}},
      {"trade", f([](SacFilter& x) { x.trade = "T x L|P"; }), {kExchange}},
      {"trade without separator", f([](SacFilter& x) { x.trade = "TL"; }),
       {kGreekGift, kExchange, kLegal, kEnPassant, kHungKnight, kWorked, kUnknownOpening, kNeverStored}},
      {"knight for nothing", f([](SacFilter& x) { x.trade = "P x"; }), {kWorked}},
      {"unclassified: from the moves or the header", f([](SacFilter& x) { x.opening = "z99"; }), {kUnknownOpening}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.filter), c.expected);
  }
}

TEST_F(SacrificeList, OpeningLabels) {
  // Unclassified: every stored game is named from its moves.
  const std::string exchange = catalogue_label(kExchange);
  SacFilter by_code;
  by_code.opening = lower_text(exchange.substr(0, 3));
  Ids expected;
  for (uint32_t id : {kGreekGift, kExchange, kLegal, kEnPassant, kWorked}) {
    if (catalogue_label(id).starts_with(exchange.substr(0, 3))) expected.push_back(id);
  }
  EXPECT_EQ(ids(by_code), expected);
  SacFilter by_name;
  by_name.opening = exchange.substr(4);  // the name in its own letter case
  EXPECT_FALSE(ids(by_name).empty());

  // Classified, with no other condition that reads the game: only the
  // classifications count. The deleted game's entry stays; the game the
  // catalogue cannot name has none.
  ASSERT_TRUE(reclassify_openings(*q.db, nullptr));
  {
    auto txn = q.store().begin_write();
    ASSERT_TRUE(txn);
    {
      auto classes = txn->open_table(tables::kOpeningClass);
      ASSERT_TRUE(classes);
      const auto entry = encode_opening_class(OpeningClass{"C00", "Hand geklasseerd"});
      ASSERT_TRUE(classes->insert(kHungKnight, zelk::ByteView(entry)));
    }
    ASSERT_TRUE(txn->commit());
  }
  SacFilter header;
  header.opening = "z99";
  EXPECT_EQ(ids(header), Ids{});
  header.min_rating = 0;  // the record is read now, and its header counts again
  EXPECT_EQ(ids(header), Ids{kUnknownOpening});
  SacFilter hand;
  hand.opening = "hand GEKLASSEERD";
  EXPECT_EQ(ids(hand), Ids{kHungKnight});
  const SacList l = list(SacFilter{});
  EXPECT_EQ(l.hits[4].eco, "C00");
  EXPECT_EQ(l.hits[4].opening, "Hand geklasseerd");
  EXPECT_EQ(l.hits[6].eco, "Z99");  // a row always falls back to the moves and the header
}

TEST(SacrificeListPaging, OffsetLimitAndTotal) {
  QueryDb q;
  {
    auto txn = q.store().begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table(tables::kSacrifices);
      ASSERT_TRUE(table);
      for (uint32_t i = 0; i < 460; ++i) {
        SacrificeHit h;
        h.game_id = 1000 + i;
        h.ply = 7;
        h.material_delta_cp = i < 450 ? -400 : -100;
        const auto bytes = encode_sacrifice_hit(h);
        ASSERT_TRUE(table->insert(sacrifice_key(h.game_id, h.ply), zelk::ByteView(bytes)));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  SacFilter f;
  f.material_max = -300;
  f.offset = 400;
  f.limit = 200;
  auto page = list_sacrifices_filtered(*q.db, f);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 450u);
  ASSERT_EQ(page->hits.size(), 50u);
  EXPECT_EQ(page->hits.front().game_id, 1400u);
  EXPECT_EQ(page->hits.back().game_id, 1449u);
  f.offset = 500;
  page = list_sacrifices_filtered(*q.db, f);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 450u);
  EXPECT_TRUE(page->hits.empty());

  // The default limit is 500.
  auto all = list_sacrifices_filtered(*q.db, *sac_filter_from(SacFilterArgs{}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 460u);
  EXPECT_EQ(all->hits.size(), 460u);
  // Unfiltered pages come from the same order.
  SacFilter unfiltered;
  unfiltered.offset = 455;
  unfiltered.limit = 3;
  page = list_sacrifices_filtered(*q.db, unfiltered);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 460u);
  ASSERT_EQ(page->hits.size(), 3u);
  EXPECT_EQ(page->hits.front().game_id, 1455u);
  unfiltered.offset = 460;
  page = list_sacrifices_filtered(*q.db, unfiltered);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 460u);
  EXPECT_TRUE(page->hits.empty());

  // A damaged candidate fails a call that reads it.
  put_raw(q.store(), tables::kSacrifices, sacrifice_key(5000, 1), {1, 2});
  for (const SacFilter& f : {SacFilter{}, *sac_filter_from(SacFilterArgs{.verdict = "pending"})}) {
    auto damaged = list_sacrifices_filtered(*q.db, f);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), Error::Kind::Encoding);
  }
}

TEST(OfferKind, WordsPerPiece) {
  struct Case {
    char32_t piece;
    int32_t delta;
    std::string_view kind;
  };
  for (const auto& c : std::vector<Case>{{U'B', -100, "licht"},
                                         {U'n', -100, "licht"},
                                         {U'P', -50, "pion"},
                                         {U'Q', -900, "dame"},
                                         {U'R', -449, "kwaliteit"},
                                         {U'r', -450, "toren"},
                                         {U'R', 100, "kwaliteit"},
                                         {U'K', -100, "overig"},
                                         {U'\u00e9', -100, "overig"}}) {
    EXPECT_EQ(offer_kind(c.piece, c.delta), c.kind) << int(c.piece) << " " << c.delta;
  }
}

// Three Greek gifts, three knights on f7 and one queen on h7.
std::vector<GameSpec> histogram_games() {
  std::vector<GameSpec> games;
  const GameSpec greek = offer_games()[kGreekGift];
  const GameSpec fried{.white = "Fried", .black = "Liver", .white_elo = 1800, .black_elo = 1700,
                       .moves = "1. e4 e5 2. Nf3 Nc6 3. Bc4 Nf6 4. Ng5 d5 5. exd5 Nxd5 6. Nxf7 Kxf7 7. Qf3+ Ke6 "
                                "8. Nc3"};
  const GameSpec queen{.white = "Queen", .black = "Rook", .white_elo = 1200, .black_elo = 1300,
                       .moves = "1. e4 e5 2. Qh5 Nf6 3. Qxh7 Rxh7 4. Nc3 Bc5 5. Nf3"};
  for (int i = 0; i < 3; ++i) games.push_back(fried);
  games.push_back(queen);
  for (int i = 0; i < 3; ++i) games.push_back(greek);
  return games;
}

TEST(OfferHistogram, CountsPerPieceAndSquare) {
  QueryDb q(histogram_games());
  auto histogram = [&](const SacFilter& f) {
    auto out = sacrifice_offer_histogram(*q.db, f);
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? *out : std::vector<OfferCount>{};
  };
  using Counts = std::vector<OfferCount>;
  EXPECT_EQ(histogram(SacFilter{}), Counts{});
  ASSERT_EQ(scan(*q.db, general(200)), 7u);

  const Counts all = {{"B", "h7", 3}, {"N", "f7", 3}, {"Q", "h7", 1}};
  EXPECT_EQ(histogram(SacFilter{}), all);
  SacFilter piece;
  piece.piece = U'Q';
  piece.square = "a1";
  piece.offset = 5;
  piece.limit = 1;
  EXPECT_EQ(histogram(piece), all);  // piece, square and paging count for nothing here
  SacFilter light;
  light.kind = "LICHT";
  EXPECT_EQ(histogram(light), (Counts{{"B", "h7", 3}, {"N", "f7", 3}}));
  SacFilter unknown;
  unknown.kind = "stuk";
  EXPECT_EQ(histogram(unknown), Counts{});
  SacFilter rated;
  rated.min_rating = 1250;
  EXPECT_EQ(histogram(rated), (Counts{{"B", "h7", 3}, {"N", "f7", 3}}));

  // A deleted game, and a candidate without a reply, are left out; both
  // still list.
  ASSERT_TRUE(*q.db->delete_game(0));
  SacrificeHit last;
  last.game_id = 3;
  last.ply = 9;  // the game's last ply: no reply
  last.fen_before = "whatever";
  put_hit(q.store(), last);
  EXPECT_EQ(histogram(SacFilter{}), (Counts{{"B", "h7", 3}, {"N", "f7", 2}, {"Q", "h7", 1}}));
  auto listed = list_sacrifices_filtered(*q.db, SacFilter{});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->total, 8u);
}

}  // namespace
}  // namespace store::testing

namespace store::testing {
namespace {

TEST(SacrificeListBatches, ManyCandidatesAcrossBatches) {
  QueryDb q(histogram_games());  // the Greek gifts are games 4, 5 and 6
  ASSERT_EQ(scan(*q.db, general(200)), 7u);
  SacrificeHit greek;
  for (const auto& h : stored_candidates(q.store())) {
    if (h.game_id == 4) greek = h;
  }
  ASSERT_EQ(greek.ply, 13);
  // 5000 more candidates of game 4 under later keys: more than one batch,
  // and one game whose candidates span batches.
  {
    auto txn = q.store().begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table(tables::kSacrifices);
      ASSERT_TRUE(table);
      const auto bytes = encode_sacrifice_hit(greek);
      for (uint16_t ply = 1000; ply < 6000; ++ply) {
        ASSERT_TRUE(table->insert(sacrifice_key(4, ply), zelk::ByteView(bytes)));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  ASSERT_TRUE(set_sacrifice_tags(*q.db, 4, 5090, std::vector<std::string>{"hier"}));
  ASSERT_TRUE(set_sacrifice_verdict(*q.db, 4, 5100, SacVerdict::Blunder));

  auto counts = sacrifice_offer_histogram(*q.db, SacFilter{});
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<OfferCount>{{"B", "h7", 5003}, {"N", "f7", 3}, {"Q", "h7", 1}}));

  // Keys in order: games 0 to 3, then game 4's ply 13 and plies 1000 on;
  // row i of the page is the key of ply 1000 + (4090 + i - 5).
  SacFilter f;
  f.min_rating = 0;  // a test that reads every game
  f.offset = 4090;
  f.limit = 20;
  auto page = list_sacrifices_filtered(*q.db, f);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 5007u);
  ASSERT_EQ(page->hits.size(), 20u);
  for (size_t i = 0; i < page->hits.size(); ++i) {
    const SacHitView& row = page->hits[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(row.game_id, 4u);
    EXPECT_EQ(row.piece, 'B');
    EXPECT_EQ(row.tags, i == 5 ? std::vector<std::string>{"hier"} : std::vector<std::string>{});
    EXPECT_EQ(row.verdict, i == 15 ? SacVerdict::Blunder : SacVerdict::Pending);
  }
  SacFilter tagged;
  tagged.tagged_only = true;
  tagged.kind = "licht";
  page = list_sacrifices_filtered(*q.db, tagged);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 1u);
}

// More than two batches: the walk reads each batch while the one before it
// is worked out on the pool and reuses a handed-out batch's memory for the
// one after next, so every batch must still come out whole and in order.
TEST(SacrificeListBatches, EveryBatchOfAnOverlappedWalk) {
  QueryDb q(histogram_games());
  ASSERT_EQ(scan(*q.db, general(200)), 7u);
  const std::vector<SacrificeHit> found = stored_candidates(q.store());
  auto plain = list_sacrifices_filtered(*q.db, SacFilter{});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->hits.size(), found.size());
  // Each found candidate again under 1500 later plies of its own game:
  // 10,507 candidates, three batches and the start of a fourth. A copy
  // keeps the record (so its offer is the one found) but for a material
  // change of its own, which tells the rows apart.
  constexpr uint16_t kCopies = 1500;
  std::map<uint64_t, size_t> origin;     // every key -> the found candidate it copies
  std::map<uint64_t, int32_t> material;  // every key -> its record's material change
  for (size_t j = 0; j < found.size(); ++j) {
    const uint64_t key = sacrifice_key(found[j].game_id, found[j].ply);
    origin[key] = j;
    material[key] = found[j].material_delta_cp;
  }
  {
    auto txn = q.store().begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table(tables::kSacrifices);
      ASSERT_TRUE(table);
      for (size_t j = 0; j < found.size(); ++j) {
        for (uint16_t k = 0; k < kCopies; ++k) {
          const uint64_t key = sacrifice_key(found[j].game_id, static_cast<uint16_t>(1000 + j * kCopies + k));
          SacrificeHit copy = found[j];
          copy.material_delta_cp = -100000 - static_cast<int32_t>(j * kCopies + k);
          ASSERT_TRUE(table->insert(key, zelk::ByteView(encode_sacrifice_hit(copy))));
          origin[key] = j;
          material[key] = copy.material_delta_cp;
        }
      }
    }
    ASSERT_TRUE(txn->commit());
  }

  std::map<std::pair<std::string, std::string>, uint64_t> expected_counts;
  for (const auto& [key, j] : origin) {
    const SacHitView& row = plain->hits[j];
    ++expected_counts[{std::string(1, *row.piece), *row.square}];
  }
  std::vector<OfferCount> expected;
  for (const auto& [pair, n] : expected_counts) expected.push_back(OfferCount{pair.first, pair.second, n});
  std::ranges::stable_sort(expected, [](const OfferCount& a, const OfferCount& b) { return a.count > b.count; });
  auto counts = sacrifice_offer_histogram(*q.db, SacFilter{});
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, expected);

  // The knight offers, paged across the batch borders: the keys in order,
  // each row joined with its own game.
  std::vector<uint64_t> knights;
  for (const auto& [key, j] : origin) {
    if (plain->hits[j].piece == 'N') knights.push_back(key);
  }
  ASSERT_GT(knights.size(), 4000u);
  SacFilter f;
  f.piece = U'N';
  f.offset = 1000;
  f.limit = 3000;
  auto page = list_sacrifices_filtered(*q.db, f);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, knights.size());
  ASSERT_EQ(page->hits.size(), 3000u);
  for (size_t i = 0; i < page->hits.size(); ++i) {
    const SacHitView& row = page->hits[i];
    const uint64_t key = knights[f.offset + i];
    const SacHitView& source = plain->hits[origin.at(key)];
    ASSERT_EQ(row.material_delta_cp, material.at(key)) << i;
    EXPECT_EQ(row.game_id, source.game_id) << i;
    EXPECT_EQ(row.square, source.square) << i;
    EXPECT_EQ(row.white, source.white) << i;
    EXPECT_EQ(row.opening, source.opening) << i;
  }
}


// A large table is counted in stretches of keys walked side by side; the
// counts must be those of the list, row by row, whatever the filter. The
// keys form one unbroken run, so every border between stretches falls next
// to a stored key: the candidates are all of one game, each on one of its
// plies with the position before it, so that they offer different pieces
// (a pawn on d5 from either side, the knight on f7, a pawn on f7) or none.
TEST(OfferHistogram, StretchesWalkedSideBySideCountAsTheListDoes) {
  QueryDb q(histogram_games());
  auto game = q.db->game(0);
  ASSERT_TRUE(game && *game);
  const std::vector<uint8_t> moves = (*game)->second;
  ASSERT_EQ(moves.size(), 15u);
  std::vector<std::string> fen_before;  // entry p - 1: the position before ply p
  rules::Chess pos;
  for (uint8_t b : moves) {
    fen_before.push_back(rules::write_fen(pos));
    const auto move = pos.legal_move_at(b);
    ASSERT_TRUE(move);
    pos.play_unchecked(*move);
  }
  constexpr uint16_t kKeys = 9800;
  {
    auto txn = q.store().begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table(tables::kSacrifices);
      ASSERT_TRUE(table);
      for (uint16_t k = 1; k <= kKeys; ++k) {
        SacrificeHit hit;
        hit.game_id = 0;
        hit.ply = static_cast<uint16_t>(1 + k % 14);  // each ply that has a reply
        hit.san = "?";
        hit.fen_before = fen_before[hit.ply - 1];
        hit.material_delta_cp = -(k % 9) * 100;
        ASSERT_TRUE(table->insert(sacrifice_key(0, k), zelk::ByteView(encode_sacrifice_hit(hit))));
      }
    }
    ASSERT_TRUE(txn->commit());
  }
  for (uint16_t ply = 1; ply <= kKeys; ply += 97) {
    ASSERT_TRUE(set_sacrifice_verdict(*q.db, 0, ply, SacVerdict::Blunder));
    ASSERT_TRUE(set_sacrifice_tags(*q.db, 0, static_cast<uint16_t>(ply + 1), std::vector<std::string>{"Gezien"}));
  }

  SacFilter light, blunder, tagged, material;
  light.kind = "licht";
  blunder.verdict = SacVerdict::Blunder;
  tagged.tag = "gez";
  material.material_max = -200;
  for (const SacFilter& f : {SacFilter{}, light, blunder, tagged, material}) {
    SacFilter every = f;
    every.limit = 100000;
    auto listed = list_sacrifices_filtered(*q.db, every);
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::map<std::pair<std::string, std::string>, uint64_t> by_offer;
    for (const SacHitView& row : listed->hits) {
      if (row.piece && row.square) ++by_offer[{std::string(1, *row.piece), *row.square}];
    }
    std::vector<OfferCount> expected;
    for (const auto& [offer, n] : by_offer) expected.push_back(OfferCount{offer.first, offer.second, n});
    std::ranges::stable_sort(expected, [](const OfferCount& a, const OfferCount& b) { return a.count > b.count; });
    auto counts = sacrifice_offer_histogram(*q.db, f);
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(*counts, expected) << "kind " << f.kind.value_or("-") << ", tag " << f.tag.value_or("-")
                                 << ", verdict " << f.verdict.has_value();
    EXPECT_FALSE(counts->empty());
  }
  auto all = sacrifice_offer_histogram(*q.db, SacFilter{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);  // P d5, N f7, P f7
}

}  // namespace
}  // namespace store::testing
