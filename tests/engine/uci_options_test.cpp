// The options an engine declares: a table of "option" lines (Stockfish
// 15.1's own, as it writes them, and the forms other engines use), and a
// table of values checked against a declared list, with the Dutch reason
// each refusal gives.
#include <gtest/gtest.h>

#include "engine/uci_options.h"

namespace {

using engine::DeclaredOption;
using engine::OptionType;

TEST(UciOptions, ReadsTheDeclarationsOfAnOptionLine) {
  struct Case {
    const char* line;
    std::optional<DeclaredOption> expected;
  };
  const auto spin = [](const char* name, const char* def, std::optional<int64_t> min, std::optional<int64_t> max) {
    return DeclaredOption{name, OptionType::Spin, def, min, max, {}};
  };
  const auto plain = [](const char* name, OptionType type, const char* def) {
    return DeclaredOption{name, type, def, std::nullopt, std::nullopt, {}};
  };
  const auto combo = [](const char* name, const char* def, std::vector<std::string> vars) {
    return DeclaredOption{name, OptionType::Combo, def, std::nullopt, std::nullopt, std::move(vars)};
  };
  const Case cases[] = {
      // Stockfish 15.1, byte for byte (its empty default ends in a space).
      {"option name Debug Log File type string default ", plain("Debug Log File", OptionType::String, "")},
      {"option name Threads type spin default 1 min 1 max 1024", spin("Threads", "1", 1, 1024)},
      {"option name Hash type spin default 16 min 1 max 33554432", spin("Hash", "16", 1, 33554432)},
      {"option name Clear Hash type button", plain("Clear Hash", OptionType::Button, "")},
      {"option name Ponder type check default false", plain("Ponder", OptionType::Check, "false")},
      {"option name Skill Level type spin default 20 min 0 max 20", spin("Skill Level", "20", 0, 20)},
      {"option name UCI_LimitStrength type check default false",
       plain("UCI_LimitStrength", OptionType::Check, "false")},
      {"option name SyzygyPath type string default <empty>", plain("SyzygyPath", OptionType::String, "")},
      {"option name EvalFile type string default nn-ad9b42354671.nnue",
       plain("EvalFile", OptionType::String, "nn-ad9b42354671.nnue")},
      // Combos: several values, values of more than one word, keywords of
      // other types taken as plain words.
      {"option name Style type combo default Normal var Solid var Normal var Risky",
       combo("Style", "Normal", {"Solid", "Normal", "Risky"})},
      {"option name Analysis Contempt type combo default Both var Off var White var Black var Both",
       combo("Analysis Contempt", "Both", {"Off", "White", "Black", "Both"})},
      {"option name Level type combo default Very Hard var Easy var Very Hard var min",
       combo("Level", "Very Hard", {"Easy", "Very Hard", "min"})},
      {"option name Empty type combo default x", combo("Empty", "x", {})},
      // Bounds may be missing, negative or unreadable (then there is none).
      {"option name Contempt type spin default 24 min -100 max 100", spin("Contempt", "24", -100, 100)},
      {"option name Depth type spin default 5", spin("Depth", "5", std::nullopt, std::nullopt)},
      {"option name Low type spin min 3", spin("Low", "", 3, std::nullopt)},
      {"option name Odd type spin default 1 min one max 99999999999999999999", spin("Odd", "1", std::nullopt, std::nullopt)},
      // A string's default is the rest of the line, words of any kind kept.
      {"option name WeightsFile type string default <autodiscover>",
       plain("WeightsFile", OptionType::String, "<autodiscover>")},
      {"option name BookFile type string default /books/min max var  book.bin ",
       plain("BookFile", OptionType::String, "/books/min max var  book.bin")},
      {"option name NoDefault type string", plain("NoDefault", OptionType::String, "")},
      // Any white space separates words; runs of it count once in a name.
      {"option\tname  Move\u00a0 Overhead\ttype spin  default 10 min 0 max 5000",
       spin("Move Overhead", "10", 0, 5000)},
      // A name may hold the word "type"; the type is the one UCI names.
      {"option name Piece type Values type spin default 1 min 0 max 9", spin("Piece type Values", "1", 0, 9)},
      // A type UCI does not name is kept, as no type of ours.
      {"option name Mystery type colour default red", plain("Mystery", OptionType::Other, "red")},
      // Not declarations.
      {"option name Hash", std::nullopt},
      {"option name type spin", std::nullopt},
      {"option name Hash type", std::nullopt},
      {"option Hash type spin", std::nullopt},
      {"options name Hash type spin", std::nullopt},
      {"info string option name Hash type spin", std::nullopt},
      {"option name Ha\xffsh type spin", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::parse_option(c.line), c.expected) << c.line;
  }
}

TEST(UciOptions, RefusesANameOrValueTheEngineDoesNotDeclareSayingWhatItAllows) {
  engine::DeclaredOptions declared;
  for (const char* line : {
           "option name Threads type spin default 1 min 1 max 1024",
           "option name Skill Level type spin default 20 min 0 max 20",
           "option name Contempt type spin default 24 min -100 max 100",
           "option name Low type spin default 3 min 3",
           "option name High type spin default 3 max 7",
           "option name Any type spin default 3",
           "option name Ponder type check default false",
           "option name Clear Hash type button",
           "option name Analysis Contempt type combo default Both var Off var White var Black var Both",
           "option name Level type combo default Easy var Easy var Very Hard",
           "option name Single type combo default One var One",
           "option name Empty type combo default x",
           "option name SyzygyPath type string default <empty>",
           "option name Mystery type colour default red",
       }) {
    auto o = engine::parse_option(line);
    ASSERT_TRUE(o.has_value()) << line;
    declared.push_back(*std::move(o));
  }
  struct Case {
    const char* name;
    const char* value;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      // Names: as engines compare them, in any letter case, word by word.
      {"Threads", "4", nullptr},
      {"threads", "4", nullptr},
      {"SKILL level", "3", nullptr},
      {"Skill  Level", "3", nullptr},
      {"Foo", "1", "de engine kent deze optie niet"},
      {"Skill", "3", "de engine kent deze optie niet"},
      {"SkillLevel", "3", "de engine kent deze optie niet"},
      {"Threadsx", "1", "de engine kent deze optie niet"},
      // Spins: a whole number within what is declared.
      {"Threads", "1", nullptr},
      {"Threads", "1024", nullptr},
      {"Threads", "+8", nullptr},
      {"Threads", "-1", "buiten het bereik 1\u20131024 van de engine"},
      {"Threads", "0", "buiten het bereik 1\u20131024 van de engine"},
      {"Threads", "1025", "buiten het bereik 1\u20131024 van de engine"},
      {"Threads", "99999999999999999999", "buiten het bereik 1\u20131024 van de engine"},
      {"Threads", "-99999999999999999999", "buiten het bereik 1\u20131024 van de engine"},
      {"Threads", "abc", "geen geheel getal; de engine verwacht 1\u20131024"},
      {"Threads", "1.5", "geen geheel getal; de engine verwacht 1\u20131024"},
      {"Threads", "2 3", "geen geheel getal; de engine verwacht 1\u20131024"},
      {"Skill Level", "99", "buiten het bereik 0\u201320 van de engine"},
      {"Skill Level", "0", nullptr},
      {"Contempt", "-100", nullptr},
      {"Contempt", "-101", "buiten het bereik -100\u2013100 van de engine"},
      {"Low", "2", "kleiner dan 3, het minimum van de engine"},
      {"Low", "99999999999999999999", nullptr},
      {"Low", "x", "geen geheel getal; de engine verwacht 3 of meer"},
      {"High", "8", "groter dan 7, het maximum van de engine"},
      {"High", "-5", nullptr},
      {"High", "x", "geen geheel getal; de engine verwacht ten hoogste 7"},
      {"Any", "-123456", nullptr},
      {"Any", "x", "geen geheel getal"},
      // Checks: "true" or "false", as written.
      {"Ponder", "true", nullptr},
      {"ponder", "false", nullptr},
      {"Ponder", "maybe", "alleen true of false"},
      {"Ponder", "True", "alleen true of false"},
      {"Ponder", "1", "alleen true of false"},
      // Combos: one of the declared values, as written.
      {"Analysis Contempt", "Off", nullptr},
      {"Analysis Contempt", "off", "alleen Off, White, Black of Both"},
      {"Analysis Contempt", "Everyone", "alleen Off, White, Black of Both"},
      {"Level", "Very Hard", nullptr},
      {"Level", "Very  Hard", nullptr},
      {"Level", "Very", "alleen Easy of Very Hard"},
      {"Single", "Two", "alleen One"},
      {"Empty", "x", "de engine noemt geen waarden voor deze keuzelijst"},
      // A button takes no value to keep.
      {"Clear Hash", "true", "een knop van de engine, zonder waarde"},
      // Strings, and a type we do not know, take any value.
      {"SyzygyPath", "/tb/min max", nullptr},
      {"Mystery", "blue", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const auto refusal = engine::declared_option_refusal(declared, c.name, c.value);
    if (c.refusal) {
      EXPECT_EQ(refusal, std::optional<std::string>(c.refusal));
    } else {
      EXPECT_EQ(refusal, std::nullopt);
    }
  }
  // An engine that declares nothing knows no option.
  EXPECT_EQ(engine::declared_option_refusal({}, "Hash", "16"),
            std::optional<std::string>("de engine kent deze optie niet"));
}

}  // namespace
