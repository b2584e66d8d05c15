// Tabiyas: the position key, the index built once over tabiya files, and the
// catalogue answer.
#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/replay.h"
#include "rules/fen.h"
#include "tutor/notation.h"
#include "tutor/tabiya.h"

namespace tutor {
namespace {

using json = nlohmann::json;

// Shared by several tests: t1 and t3 in the fixtures below carry this exact FEN, t2 has it with
// other move counters, and the first built-in Caro-Kann tabiya must hold it character for
// character.
constexpr const char* kCaro = "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 0 4";

// The key leaves out the two move counters, so one position reached at different move numbers
// gives one key.
TEST(TabiyaPosKey, KeepsTheFirstFourFields) {
  struct Case {
    std::string fen, key;
  };
  // The third row mixes leading blanks, double blanks, a tab and a no-break space. All of them
  // separate fields, and the key joins the fields with single spaces: `- e3` comes from a dash and
  // e3 with a no-break space between them. A text with fewer than four fields keeps what it has,
  // and a blank one gives an empty key.
  const Case cases[] = {
      {kCaro, "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq -"},
      {"rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 7 31", "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq -"},
      {"  8/8/8/8/8/8/8/K6k \t w  -\u00a0e3 0 1 ", "8/8/8/8/8/8/8/K6k w - e3"},
      {"8/8/8/8/8/8/8/K6k w", "8/8/8/8/8/8/8/K6k w"},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tabiya_pos_key(c.fen), c.key) << c.fen;
}

// Two files of fixtures, plus files the index must pass over.
constexpr std::array<EmbeddedFile, 5> kFiles = {{
    {"een.toml", R"(
opening = "Eerste"
eco = "B10–B19"
[[tabiyas]]
id = "t1"
fen = "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 0 4"
[[tabiyas.vervolgen]]
zet = "4...Lf5"
[[tabiyas]]
id = "t-nofen"
[[tabiyas]]
id = "t-numfen"
fen = 5
[[tabiyas]]
id = "t2"
fen = "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 3 9"
bestand = "overwritten"
)"},
    {"kapot.toml", "opening = \"Kapot\"\n[[tabiyas]\n"},
    {"nan.toml", "opening = \"NaN\"\nwaarde = nan\n[[tabiyas]]\nid = \"t-nan\"\nfen = \"8/8/8/8/8/8/8/K6k w - - 0 1\"\n"},
    {"geen-lijst.toml", "opening = \"Geen lijst\"\ntabiyas = \"t\"\n"},
    {"twee.toml", R"(
eco = "C00"
[[tabiyas]]
id = "t3"
fen = "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 0 4"
gespeeld = 1979-05-27
[[tabiyas]]
id = "t4"
fen = "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq e3 0 4"
)"},
}};

// Reduces answers to their ids so that content and order are compared in one step. at() throws
// when an entry has no id, which fails the test instead of passing over the entry.
std::vector<std::string> ids(const std::vector<json>& entries) {
  std::vector<std::string> out;
  for (const json& e : entries) out.push_back(e.at("id").get<std::string>());
  return out;
}

// Hits come in the order of the files and, within a file, in the order of the text: t1 and t2 from
// een.toml, then t3 from twee.toml. The entry without a fen, the one with a number for its fen and
// the file that does not parse add nothing and do not stop the rest from being indexed.
TEST(TabiyaIndex, MatchesByPositionKeyInFileOrder) {
  const TabiyaIndex index(kFiles);
  const std::vector<json> hits = index.match(kCaro);
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"t1", "t2", "t3"}));
  // The checks below index up to hits[2], so a shorter answer has to end the test here.
  ASSERT_EQ(hits.size(), 3u);
  // Comparing the whole object also shows what is not added: the file's eco is absent, and only
  // bestand and opening join the entry's own keys.
  EXPECT_EQ(hits[0], json::parse(R"({"id": "t1", "fen": "rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 0 4",
                                     "vervolgen": [{"zet": "4...Lf5"}], "bestand": "een.toml", "opening": "Eerste"})"));
  EXPECT_EQ(hits[1]["bestand"], "een.toml");  // the added key replaces the file's own
  EXPECT_EQ(hits[2]["bestand"], "twee.toml");
  // twee.toml has no opening, and the added key is then present with the value null. It has to be
  // present, because hits is const and nlohmann's const operator[] may not be used with an absent
  // key.
  EXPECT_EQ(hits[2]["opening"], nullptr);
  // JSON has no date type, so the TOML date arrives as text.
  EXPECT_EQ(hits[2]["gespeeld"], "1979-05-27");

  // Other move counters match; another en-passant field does not.
  EXPECT_EQ(ids(index.match("rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq - 12 40")), ids(hits));
  EXPECT_EQ(ids(index.match("rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b KQkq e3 0 4")),
            (std::vector<std::string>{"t4"}));
  EXPECT_TRUE(index.match(rules::kStartFen).empty());
  // An empty FEN has an empty key. This would find something if entries without a usable fen had
  // been stored under the empty key.
  EXPECT_TRUE(index.match("").empty());
  // A shortened FEN is not treated as a prefix: its key ends after `b` and equals none of the
  // stored ones.
  EXPECT_TRUE(index.match("rnbqkbnr/pp2pppp/2p5/8/3PN3/8/PPP2PPP/R1BQKBNR b").empty());
  // A file with a value JSON cannot carry is left out whole.
  EXPECT_TRUE(index.match("8/8/8/8/8/8/8/K6k w - - 0 1").empty());
}

// A caller may change what it receives. The first answer is altered, and a second call must still
// give the id as the file has it.
TEST(TabiyaIndex, AnswersAreCopies) {
  const TabiyaIndex index(kFiles);
  std::vector<json> first = index.match(kCaro);
  first[0]["id"] = "changed";
  EXPECT_EQ(index.match(kCaro)[0]["id"], "t1");
}

// Needs an index on which match has not yet been called, because the overlap of the first calls is
// what is being tested. Each thread must get all three entries, not a partly filled list.
TEST(TabiyaIndex, ConcurrentFirstCallersAllGetTheWholeIndex) {
  const TabiyaIndex index(kFiles);
  constexpr int kThreads = 8;
  // The count has to equal the number of threads started below. With fewer arrivals the latch
  // never opens, and join would wait forever.
  std::latch start(kThreads);
  // Each thread writes only the slot with its own number, so the array needs no lock.
  std::array<std::vector<json>, kThreads> answers;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();  // every thread makes the first call together
      answers[i] = index.match(kCaro);
    });
  // Joining comes before any answer is read, so the comparisons see finished writes and run on the
  // main thread.
  for (std::thread& t : threads) t.join();
  for (const std::vector<json>& a : answers) EXPECT_EQ(ids(a), (std::vector<std::string>{"t1", "t2", "t3"}));
}

// The listing is wider than the index. geen-lijst.toml appears although it has no tabiyas to
// match, while the file that does not parse and the one holding nan are left out.
TEST(TabiyasJson, ListsTheFilesThatRead) {
  const json all = tabiyas_json(kFiles);
  ASSERT_TRUE(all.is_array());
  std::vector<std::string> names;
  for (const json& f : all) names.push_back(f.at("bestand").get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"een.toml", "geen-lijst.toml", "twee.toml"}));
  EXPECT_EQ(all[0]["opening"], "Eerste");
  // All four entries are listed, including the two without a usable fen that match never returns.
  EXPECT_EQ(all[0]["tabiyas"].size(), 4u);
  EXPECT_EQ(all[0]["tabiyas"][3]["bestand"], "overwritten");  // the file object leaves its tabiyas as written
}

// Pins the built-in files by name, opening and eco range, and then reads the first two Caro-Kann
// tabiyas in detail as a sample of the content.
TEST(BuiltInTabiyas, HeadersAndTheGivenTabiyas) {
  const json all = tabiyas_json();
  // Rows are compared by index with the listing, so a new file needs its row at the same place as
  // in the listing, not simply at the end.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> headers = {
      {"caro-kann.toml", {"Caro-Kann", "B10–B19"}},
      {"damegambiet.toml", {"Damegambiet en Slavisch", "D00–D69"}},
      {"flank.toml", {"Flankopeningen en systemen", "A00–A49"}},
      {"frans.toml", {"Frans", "C00–C19"}},
      {"indisch.toml", {"Indische verdedigingen", "A50–A79, D70–E99"}},
      {"open-spelen.toml", {"Open spelen (1.e4 e5, zonder Spaans)", "C20–C59"}},
      {"overige-e4.toml", {"Overige antwoorden op 1.e4", "B00–B09"}},
      {"siciliaans.toml", {"Siciliaans", "B20–B99"}},
      {"spaans.toml", {"Spaans", "C60–C99"}},
  };
  // Guards the loop below, which uses one index for both lists.
  ASSERT_EQ(all.size(), headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(all[i]["bestand"], headers[i].first);
    EXPECT_EQ(all[i]["opening"], headers[i].second.first);
    EXPECT_EQ(all[i]["eco"], headers[i].second.second);
  }

  auto zetten_van = [](const json& t) {
    std::vector<std::string> zetten;
    for (const json& v : t["vervolgen"]) zetten.push_back(v["zet"]);
    return zetten;
  };
  const json& caro = all[0]["tabiyas"];
  ASSERT_GE(caro.size(), 2u);
  EXPECT_EQ(caro[0]["id"], "caro-hoofdsplitsing");
  EXPECT_EQ(caro[0]["type"], "splitsing");
  EXPECT_EQ(caro[0]["eco"], "B15");
  EXPECT_EQ(caro[0]["zetten"], "1.e4 c6 2.d4 d5 3.Pc3 dxe4 4.Pxe4");
  // Equal in full, counters included: the last move, 4.Pxe4, is a capture, so the half-move clock
  // is 0, and Black is to make move 4.
  EXPECT_EQ(caro[0]["fen"], kCaro);
  // `structuur` is optional, and a tabiya without one has no such key at all, not an empty text.
  EXPECT_FALSE(caro[0].contains("structuur"));
  EXPECT_EQ(zetten_van(caro[0]), (std::vector<std::string>{"4...Lf5", "4...Pd7", "4...Pf6"}));
  EXPECT_EQ(caro[1]["id"], "caro-klassiek-tabiya");
  EXPECT_EQ(caro[1]["naam"], "Klassieke Caro-Kann — hoofdtabiya");
  EXPECT_EQ(caro[1]["type"], "hoofdlijn");
  EXPECT_EQ(caro[1]["eco"], "B18");
  EXPECT_EQ(caro[1]["zetten"], "1.e4 c6 2.d4 d5 3.Pc3 dxe4 4.Pxe4 Lf5 5.Pg3 Lg6 6.h4 h6 7.Pf3 Pd7");
  // The ending `2 8` follows from the moves: 7...h6 does not occur here, 6...h6 is the last pawn
  // move, then 7.Pf3 and 7...Pd7 bring the half-move clock to 2, with move 8 next.
  EXPECT_EQ(caro[1]["fen"], "r2qkbnr/pp1nppp1/2p3bp/8/3P3P/5NN1/PPP2PP1/R1BQKB1R w KQkq - 2 8");
  EXPECT_EQ(caro[1]["structuur"], "caro-klassiek-formatie");
  EXPECT_EQ(zetten_van(caro[1]), (std::vector<std::string>{"8.h5", "8.Ld3"}));
}

TEST(BuiltInTabiyas, IdsFileByFile) {
  // One row per file, in the order of the header test above, and within a row the order of the
  // file. The rows hold 6, 10, 11, 6, 10, 14, 8, 14 and 9 ids, 88 together, which is the total the
  // last test counts.
  const std::vector<std::vector<std::string>> ids_per_bestand = {
      {"caro-hoofdsplitsing", "caro-klassiek-tabiya", "caro-voorpost-splitsing", "panov-aanval", "caro-afruil",
       "fantasy-variant"},
      {"qgd-orthodox", "qgd-afruil", "slavisch-splitsing", "meran-tabiya", "botvinnik-halfslavisch", "anti-moskou",
       "qga-hoofdtabiya", "albin-tegengambiet", "blackmar-diemer", "englund-gambiet"},
      {"engels-symmetrisch-hedgehog", "konings-engels-botvinnik", "engels-vierpaarden", "reti-tabiya",
       "londen-systeem", "trompowsky", "hollands-leningrad", "hollands-stonewall", "grob",
       "engels-symmetrisch-splitsing", "engels-symmetrisch-g6"},
      {"frans-splitsing-3pc3", "winawer-hoofdtabiya", "winawer-poisoned-pawn", "frans-voorpost", "milner-barry",
       "frans-klassiek-steinitz"},
      {"nimzo-splitsing", "nimzo-samisch", "kid-hoofdsplitsing", "kid-mar-del-plata", "grunfeld-afruil",
       "catalaans-open", "qid-hoofdtabiya", "modern-benoni", "benko-gambiet", "budapest-gambiet"},
      {"italiaans-pianissimo", "tweepaarden-pg5", "fried-liver", "traxler", "evans-gambiet", "schots-tabiya",
       "petrov-hoofdtabiya", "cochrane-gambiet", "stafford-gambiet", "koningsgambiet", "lets-gambiet",
       "halloween-gambiet", "philidor-hanham", "weens"},
      {"scandinavisch-splitsing", "scandinavisch-hoofdtabiya", "ijslands-gambiet", "aljechin-modern",
       "aljechin-vierpionnen", "pirc-klassiek", "pirc-oostenrijks", "modern-verdediging"},
      {"open-siciliaans-splitsing", "najdorf-splitsing", "najdorf-poisoned-pawn", "engelse-aanval-tabiya",
       "dragon-joegoslavisch", "sveshnikov-tabiya", "rossolimo", "alapin", "smith-morra", "moskou-variant",
       "kalasjnikov", "gesloten-siciliaan", "grand-prix-aanval", "siciliaans-vleugelgambiet"},
      {"spaans-gesloten-hoofdtabiya", "spaans-9h3-splitsing", "spaans-marshall-kruispunt", "marshall-aanval",
       "berlijn-eindspel-tabiya", "open-spaans-instap", "open-spaans-tabiya", "afruil-spaans-tabiya",
       "schliemann-gambiet"},
  };
  const json all = tabiyas_json();
  ASSERT_EQ(all.size(), ids_per_bestand.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]["bestand"].get<std::string>());
    std::vector<std::string> ids;
    for (const json& t : all[i]["tabiyas"]) {
      // Stored before the keys are checked, because the failure text below names the entry through
      // ids.back().
      ids.push_back(t.at("id"));
      // These six must be present as non-empty text in each tabiya. contains comes first in the
      // condition, so t[key] is read only for a key that exists.
      for (const char* key : {"naam", "type", "eco", "zetten", "fen", "uitleg"})
        EXPECT_TRUE(t.contains(key) && t[key].is_string() && !t[key].get<std::string>().empty()) << ids.back() << " " << key;
    }
    EXPECT_EQ(ids, ids_per_bestand[i]);
  }
}

// Ties three things together for each built-in tabiya: its moves must be playable, its FEN must be
// the position they lead to, and the index must return it for that FEN.
TEST(BuiltInTabiyas, EveryFenIsThePositionItsMovesReach) {
  std::size_t checked = 0;
  for (const json& file : tabiyas_json()) {
    if (!file.contains("tabiyas")) continue;
    for (const json& t : file["tabiyas"]) {
      const std::string fen = t.at("fen");
      // The replay runs first as a check on the moves. Only after it reports no error does the
      // loop below dereference the results of to_move and play without testing them.
      core::Replayed r = core::replay_mainline(nl_san_tokens(t.at("zetten").get<std::string>()));
      ASSERT_FALSE(r.error.has_value()) << t["id"] << ": " << r.error->text();
      rules::Chess pos;
      for (const rules::San& san : nl_san_tokens(t.at("zetten").get<std::string>())) pos = *pos.play(*san.to_move(pos));
      // The whole FEN is compared, so wrong move counters fail as well, although the index ignores
      // them.
      EXPECT_EQ(fen, rules::write_fen(pos)) << t["id"];
      // Takes the text after the last space of the key, the en-passant field: from a key ending in
      // `KQkq -` that leaves `-`. No built-in tabiya may therefore name an en-passant square.
      EXPECT_EQ(tabiya_pos_key(fen).substr(tabiya_pos_key(fen).rfind(' ') + 1), "-") << t["id"];
      // The index finds it at its own position, with its file's opening.
      std::vector<json> hits = tabiya_match(fen);
      ASSERT_FALSE(hits.empty()) << t["id"];
      // The tabiya must be the first hit, not just one of them. Two built-in tabiyas with the same
      // position key would fail here, since the later one would find the earlier one in front.
      EXPECT_EQ(hits[0]["id"], t["id"]);
      EXPECT_EQ(hits[0]["bestand"], file["bestand"]);
      EXPECT_EQ(hits[0]["opening"], file["opening"]);
      ++checked;
    }
  }
  // Makes sure the loops really visited the tabiyas: a file skipped for lack of a list would lower
  // the count. Adding or removing a tabiya changes this number and the id lists in the test above.
  EXPECT_EQ(checked, 88u);
}

}  // namespace
}  // namespace tutor
