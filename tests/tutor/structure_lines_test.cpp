// Every built-in structure in real play: tests/tutor/data/structure-lines.toml
// gives each entry one or more real opening lines. Each line is replayed and
// its final position must show the entry (with the colours reversed where
// the line says so) and be one of the entry's own self-test positions, so
// that every self-test is a position from a real line; for at least one line
// per entry the opening classifier names one of the entry's openings.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "core/replay.h"
#include "openings/catalog.h"
#include "rules/fen.h"
#include "test_paths.h"
#include "tutor/tutor.h"

namespace tutor {
namespace {

struct Lijn {
  std::string structuur;
  std::string zetten;
  bool gespiegeld = false;
};

std::vector<Lijn> lees_lijnen() {
  const std::string pad = std::string(MAROLIN_SOURCE_DIR) + "/tests/tutor/data/structure-lines.toml";
  std::ifstream in(pad);
  EXPECT_TRUE(in.good()) << pad;
  std::stringstream tekst;
  tekst << in.rdbuf();
  std::vector<Lijn> out;
  try {
    const toml::table doc = toml::parse(tekst.str());
    const toml::array* lijnen = doc["lijnen"].as_array();
    EXPECT_NE(lijnen, nullptr);
    if (!lijnen) return out;
    for (const toml::node& n : *lijnen) {
      const toml::table& t = *n.as_table();
      out.push_back({t["structuur"].value_or(std::string()), t["zetten"].value_or(std::string()),
                     t["gespiegeld"].value_or(false)});
    }
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << pad << ": " << e.description();
  }
  return out;
}

bool bevat(const std::vector<std::string>& lijst, const std::string& s) {
  return std::find(lijst.begin(), lijst.end(), s) != lijst.end();
}

TEST(StructureLines, EveryEntryAndEverySelfTestArisesInARealLine) {
  const Catalogus cat = Catalogus::from_texts(EMBEDDED);
  ASSERT_EQ(cat.structuren().size(), 35u);
  const std::vector<Lijn> lijnen = lees_lijnen();
  ASSERT_FALSE(lijnen.empty());

  std::map<std::string, std::set<std::string>> bereikt;  // entry id to the FENs its lines reach
  std::set<std::string> met_opening;                      // entries with a line the classifier names right
  for (const Lijn& l : lijnen) {
    SCOPED_TRACE(l.structuur + ": " + l.zetten);
    const Structuur* s = cat.get(l.structuur);
    ASSERT_NE(s, nullptr);

    const std::vector<rules::San> sans = nl_san_tokens(l.zetten);
    const core::Replayed r = core::replay_mainline(sans);
    ASSERT_FALSE(r.error.has_value()) << r.error->text();
    rules::Chess pos;
    for (const rules::San& san : sans) pos = *pos.play(*san.to_move(pos));
    const std::string fen = rules::write_fen(pos);

    auto hits = cat.classify_fen(fen);
    ASSERT_TRUE(hits.has_value());
    EXPECT_TRUE(std::find(hits->begin(), hits->end(), Herkenning{s->id, s->naam, l.gespiegeld}) != hits->end()) << fen;
    EXPECT_TRUE(bevat(l.gespiegeld ? s->voorbeelden.gespiegelde_fens : s->voorbeelden.fens, fen)) << fen;
    bereikt[s->id].insert(fen);

    const std::optional<openings::Opening> opening = openings::classify(r.move_bytes);
    if (opening && std::any_of(s->openingen.begin(), s->openingen.end(), [&](const Opening& o) {
          return o.eco == opening->eco && o.gespiegeld == l.gespiegeld;
        }))
      met_opening.insert(s->id);
  }

  for (const Structuur& s : cat.structuren()) {
    SCOPED_TRACE(s.id);
    EXPECT_TRUE(met_opening.contains(s.id)) << "no line that the classifier names with one of the entry's openings";
    for (const auto* lijst : {&s.voorbeelden.fens, &s.voorbeelden.gespiegelde_fens})
      for (const std::string& fen : *lijst) EXPECT_TRUE(bereikt[s.id].contains(fen)) << "no line reaches " << fen;
    for (const std::string& fen : s.voorbeelden.tegen_fens) EXPECT_TRUE(legale_stelling(fen)) << fen;
  }
}

}  // namespace
}  // namespace tutor
