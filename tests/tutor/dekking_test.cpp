// The coverage report over games: which games count, which are covered, the
// ECO buckets and main groups, and the unrecognised skeletons by their core.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/replay.h"
#include "tutor/tutor.h"

namespace tutor {
namespace {

std::vector<uint8_t> bytes(std::string_view zetten) {
  const core::Replayed r = core::replay_mainline(nl_san_tokens(zetten));
  EXPECT_FALSE(r.error.has_value()) << zetten;
  return r.move_bytes;
}

const Catalogus& builtin() {
  static const Catalogus cat = Catalogus::from_texts(EMBEDDED);
  return cat;
}

constexpr std::string_view kCarlsbad = "1.d4 d5 2.c4 e6 3.Pc3 Pf6 4.cxd5 exd5 5.Lg5 c6 6.e3 Le7 7.Ld3";
constexpr std::string_view kCaroRuil = "1.e4 c6 2.d4 d5 3.exd5 cxd5 4.Ld3 Pc6 5.c3 Pf6 6.Lf4";
constexpr std::string_view kNiets = "1.a3 a6 2.h3 h6 3.b3 b6";

TEST(LeesKern, Cases) {
  EXPECT_EQ(lees_kern("c-g"), (std::pair{2, 6}));
  EXPECT_EQ(lees_kern("a-h"), (std::pair{0, 7}));
  EXPECT_EQ(lees_kern("d"), (std::pair{3, 3}));
  for (std::string_view bad : {"g-c", "c-i", "C-G", "c-", "", "cg", "c--g"}) EXPECT_FALSE(lees_kern(bad).has_value()) << bad;
}

TEST(KernTekst, SquaresByFileThenRank) {
  EXPECT_EQ(kern_tekst(0xFF00, 2, 6), "c2 d2 e2 f2 g2");
  // Pawns on c3 and c4 (a doubled pawn) and on h2 outside the core.
  EXPECT_EQ(kern_tekst((1ull << 18) | (1ull << 26) | (1ull << 15), 2, 6), "c3 c4");
  EXPECT_EQ(kern_tekst(0, 2, 6), "–");
}

TEST(DekkingTelling, CountsCoverageByBucketAndStructure) {
  DekkingTelling t(builtin(), {});
  t.partij("D35", bytes(kCarlsbad));
  t.partij(" b13a ", bytes(kCaroRuil));  // mirrored Carlsbad, bucket B13
  t.partij("", bytes(kNiets));             // nothing recognised, bucket ??
  t.partij("A00", bytes(kNiets));
  const nlohmann::ordered_json r = t.rapport();

  EXPECT_EQ(r["totaal"], nlohmann::ordered_json::parse(R"({"partijen": 4, "gedekt": 2, "pct": 50.0})"));
  EXPECT_EQ(r["parameters"]["van_ply"], 1);
  EXPECT_EQ(r["parameters"]["tot_ply"], 40);
  EXPECT_EQ(r["parameters"]["stap"], 1);

  std::vector<std::string> groepen;
  for (const auto& g : r["hoofdgroepen"]) groepen.push_back(g["groep"]);
  EXPECT_EQ(groepen, (std::vector<std::string>{"?", "A", "B", "D"}));

  std::vector<std::string> buckets;
  for (const auto& e : r["per_eco"]) buckets.push_back(e["eco"]);
  EXPECT_EQ(buckets, (std::vector<std::string>{"??", "A00", "B13", "D35"}));
  EXPECT_EQ(r["per_eco"][2]["gedekt"], 1);
  EXPECT_EQ(r["per_eco"][2]["pct"], 100.0);
  EXPECT_EQ(r["per_eco"][0]["gedekt"], 0);

  // Both covered games passed through the Carlsbad structure, one of them
  // with the colours reversed.
  ASSERT_FALSE(r["structuren"].empty());
  EXPECT_EQ(r["structuren"][0]["id"], "carlsbad");
  EXPECT_EQ(r["structuren"][0]["partijen"], 2);

  // The two games without a structure share one skeleton; the example is
  // the first game's last sampled position.
  ASSERT_EQ(r["onherkende_skeletten"].size(), 1u);
  const auto& s = r["onherkende_skeletten"][0];
  EXPECT_EQ(s["partijen"], 2);
  EXPECT_EQ(s["voorbeeld_eco"], "??");
  EXPECT_EQ(s["wit_kern"], "c2 d2 e2 f2 g2");
  EXPECT_EQ(s["zwart_kern"], "c7 d7 e7 f7 g7");
  EXPECT_EQ(s["voorbeeld_fen"], "rnbqkbnr/2ppppp1/pp5p/8/8/PP5P/2PPPPP1/RNBQKBNR w KQkq - 0 4");
}

TEST(DekkingTelling, SamplingWindow) {
  // Sampling from ply 14 on: the Carlsbad game has only 13 plies and is not
  // counted at all; the other games are.
  DekkingOpties o;
  o.van = 14;
  DekkingTelling t(builtin(), o);
  t.partij("D35", bytes(kCarlsbad));
  t.partij("A00", bytes(std::string(kNiets) + " 4.g3 g6 5.c3 c6 6.Lg2 Lg7 7.d3 d6"));
  EXPECT_EQ(t.rapport()["totaal"]["partijen"], 1);

  // A window that closes before the structure appears: the Carlsbad game is
  // counted but not covered.
  DekkingOpties kort;
  kort.tot = 6;
  DekkingTelling k(builtin(), kort);
  k.partij("D35", bytes(kCarlsbad));
  EXPECT_EQ(k.rapport()["totaal"]["gedekt"], 0);
  EXPECT_EQ(k.rapport()["totaal"]["partijen"], 1);
}

TEST(DekkingTelling, KeepsTheLargestSkeletonsOnly) {
  DekkingOpties o;
  o.max_skeletten = 1;
  DekkingTelling t(builtin(), o);
  t.partij("A00", bytes("1.a4"));
  t.partij("A00", bytes("1.d3"));
  t.partij("A00", bytes("1.d3"));
  const auto r = t.rapport();
  ASSERT_EQ(r["onherkende_skeletten"].size(), 1u);
  EXPECT_EQ(r["onherkende_skeletten"][0]["partijen"], 2);
  EXPECT_EQ(r["totaal"]["partijen"], 3);
}

}  // namespace
}  // namespace tutor
