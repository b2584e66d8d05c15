// engines.json read and written, the backup of an unreadable list, engine
// detection in folders given by the test, is_lc0 and the Stockfish lookup.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "engine/engine_list.h"
#include "fake_engine.h"

namespace {

using namespace engine;
using engine::testing::read_file;
using engine::testing::TempDir;
using engine::testing::write_file;

TEST(EngineList, ReadsValidListsInEveryAcceptedForm) {
  const std::vector<EngineConfig> sf = {{"Stockfish", "/usr/games/stockfish", {}}};
  struct Case {
    const char* text;
    std::vector<EngineConfig> expected;
  } cases[] = {
      {"[]", {}},
      {" \t\r\n[]\n\r\t ", {}},
      {R"([{"name": "Stockfish", "path": "/usr/games/stockfish"}])", sf},
      {R"([{"path": "/usr/games/stockfish", "extra": {"a": 1, "a": 2}, "name": "Stockfish", "options": []}])", sf},
      {R"([{"name": "Lc0", "path": "/opt/lc0", "options": [{"name": "WeightsFile", "value": "/n/bt4.pb.gz"},
           {"value": "2", "name": "Threads"}]}])",
       {{"Lc0", "/opt/lc0", {{"WeightsFile", "/n/bt4.pb.gz"}, {"Threads", "2"}}}}},
      // Entries and options may be arrays of their values in field order.
      {R"([["Stockfish", "/usr/games/stockfish"], ["X", "/x", [["Hash", "64"], {"name": "A", "value": ""}]]])",
       {{"Stockfish", "/usr/games/stockfish", {}}, {"X", "/x", {{"Hash", "64"}, {"A", ""}}}}},
      {"[{\"name\": \"Schaakmotor \xc3\xa9\xe2\x99\x9e\", \"path\": \"/m/\\u00e9\"}]",
       {{"Schaakmotor \xc3\xa9\xe2\x99\x9e", "/m/\xc3\xa9", {}}}},
  };
  for (const Case& c : cases) {
    auto got = parse_engine_list(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(EngineList, AnyFlawMakesTheWholeListUnreadable) {
  const char* cases[] = {
      "",
      "{}",
      "null",
      R"([{"name": "A"}])",
      R"([{"path": "/a"}])",
      R"([{"name": "A", "path": "/a"}, {"name": "B"}])",  // one bad entry loses all
      R"([{"name": "A", "name": "B", "path": "/a"}])",
      R"([{"name": "A", "path": "/a", "path": "/b"}])",
      R"([{"name": "A", "path": "/a", "options": [], "options": []}])",
      R"([{"name": "A", "path": "/a", "options": [{"name": "x", "name": "y", "value": "1"}]}])",
      R"([{"name": "A", "path": "/a", "options": null}])",
      R"([{"name": "A", "path": "/a", "options": {}}])",
      R"([{"name": "A", "path": "/a", "options": [{"name": "x"}]}])",
      R"([{"name": "A", "path": "/a", "options": [{"name": "x", "value": 1}]}])",
      R"([{"name": 1, "path": "/a"}])",
      R"([["A"]])",
      R"([["A", "/a", [], "extra"]])",
      R"([["A", "/a", [["x"]]]])",
      R"([{"name": "A", "path": "/a"}] x)",
      R"([{"name": "A", "path": "/a"}][])",
      R"([{"name": "A", "path": "/a",}])",
      "\xEF\xBB\xBF[]",  // a byte-order mark
      "[\"\xff\"]",      // not UTF-8
      R"([{"name": "\ud800", "path": "/a"}])",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_engine_list(text).has_value()) << text;
}

// An unknown field may hold anything, but not nesting beyond the outside
// JSON limit: the list and its entry take two levels of it.
TEST(EngineList, NestingBeyondTheLimitMakesTheListUnreadable) {
  auto list_with_extra = [](std::size_t levels) {
    return R"([{"name": "A", "path": "/a", "extra": )" + std::string(levels, '[') + std::string(levels, ']') + "}]";
  };
  const auto at_limit = parse_engine_list(list_with_extra(base::kJsonMaxDepth - 2));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(*at_limit, (std::vector<EngineConfig>{{"A", "/a", {}}}));
  EXPECT_FALSE(parse_engine_list(list_with_extra(base::kJsonMaxDepth - 1)).has_value());
  EXPECT_FALSE(parse_engine_list(list_with_extra(100000)).has_value());
}

TEST(EngineList, WritesTheFixedFormat) {
  EXPECT_EQ(engine_list_text({}), "[]");
  const std::vector<EngineConfig> list = {
      {"Stockfish", "/usr/games/stockfish", {}},
      {"Leela \"lc0\"", "C:\\engines/lc0\x01\xc3\xa9", {{"WeightsFile", "/n/t1.pb.gz"}, {"Threads", "2"}}},
  };
  EXPECT_EQ(engine_list_text(list),
            "[\n"
            "  {\n"
            "    \"name\": \"Stockfish\",\n"
            "    \"path\": \"/usr/games/stockfish\",\n"
            "    \"options\": []\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"Leela \\\"lc0\\\"\",\n"
            "    \"path\": \"C:\\\\engines/lc0\\u0001\xc3\xa9\",\n"
            "    \"options\": [\n"
            "      {\n"
            "        \"name\": \"WeightsFile\",\n"
            "        \"value\": \"/n/t1.pb.gz\"\n"
            "      },\n"
            "      {\n"
            "        \"name\": \"Threads\",\n"
            "        \"value\": \"2\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "]");
  EXPECT_EQ(parse_engine_list(engine_list_text(list)), list);
  EXPECT_EQ(engine_config_json(list[1]).dump(),
            R"({"name":"Leela \"lc0\"","options":[{"name":"WeightsFile","value":"/n/t1.pb.gz"},)"
            R"({"name":"Threads","value":"2"}],"path":"C:\\engines/lc0\u0001)" "\xc3\xa9\"}");
}

// An option an older version saved with a line break (or another control
// character) would make every start of its engine fail: the list loads
// without it, says so on standard error, and the next save drops it.
TEST(EngineList, OptionsThatCannotReachAnEngineAreLeftOutWithANote) {
  TempDir dir;
  const auto path = dir / "engines.json";
  write_file(path, R"([{"name": "SF", "path": "/sf", "options": [{"name": "Hash\nquit", "value": "1"},
      {"name": "Threads", "value": "2"}, {"name": "Book", "value": "a\u0007b"}, {"name": "Ok", "value": "\u00e9"}]},
      {"name": "Leeg", "path": "/x", "options": [["Skill\u0085", "3"]]}])");
  ::testing::internal::CaptureStderr();
  const auto loaded = load_engine_configs(path);
  const std::string note = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded, (std::vector<EngineConfig>{{"SF", "/sf", {{"Threads", "2"}, {"Ok", "\xc3\xa9"}}}, {"Leeg", "/x", {}}}));
  EXPECT_EQ(note,
            "marolin: " + path.string() + ": optie \"SF\" / \"Hash\\nquit\" weggelaten: bevat een regeleinde of stuurteken\n"
            "marolin: " + path.string() + ": optie \"SF\" / \"Book\" weggelaten: bevat een regeleinde of stuurteken\n"
            "marolin: " + path.string() + ": optie \"Leeg\" / \"Skill\\u0085\" weggelaten: bevat een regeleinde of stuurteken\n");
  save_engine_configs(EngineState{loaded, path, std::nullopt});
  EXPECT_EQ(parse_engine_list(read_file(path)), loaded);
  EXPECT_FALSE(std::filesystem::exists(dir / "engines.json.bak"));  // the file was readable
}

TEST(EngineList, OptionRefusalNamesWhatHoldsTheControlCharacter) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::string> refusal;
  };
  const std::string in_name = "optienaam bevat een regeleinde of stuurteken";
  const std::string in_value = "optiewaarde bevat een regeleinde of stuurteken";
  const std::vector<Case> cases = {
      {"Hash", "64", std::nullopt},
      {"", "", std::nullopt},
      {"SyzygyPath", "/pad met spaties/\xc3\xa9\xe2\x99\x9e", std::nullopt},
      {"Hash\nquit", "1", in_name},
      {"Hash", "1\r", in_value},
      {std::string("a\0b", 3), "1", in_name},
      {"Hash", "\t", in_value},
      {"Hash", "\x7f", in_value},
      {"Hash", "\xc2\x9f", in_value},  // C1 control, U+009F
      {"Hash", "\xc2\xa0", std::nullopt},  // no-break space is no control character
      {"Hash\x1f", "\n", in_name},
  };
  for (const Case& c : cases) EXPECT_EQ(option_refusal(c.name, c.value), c.refusal) << c.name << "=" << c.value;
}

TEST(EngineList, LoadAndSaveKeepTheUsersFile) {
  TempDir dir;
  const auto path = dir / "engines.json";
  // Missing: the empty list, and a save creates the file.
  EXPECT_TRUE(load_engine_configs(path).empty());
  EngineState state = EngineState::load(path);
  EXPECT_EQ(state.config_path, path);
  EXPECT_FALSE(state.active.has_value());
  state.configs.push_back({"Stockfish", "/usr/games/stockfish", {}});
  save_engine_configs(state);
  EXPECT_EQ(load_engine_configs(path), state.configs);
  EXPECT_FALSE(std::filesystem::exists(dir / "engines.json.bak"));

  // An entry without options and an unknown key: read, then written in full.
  write_file(path, R"([{"name": "A", "path": "/a", "comment": "mine"}])");
  state = EngineState::load(path);
  ASSERT_EQ(state.configs.size(), 1u);
  save_engine_configs(state);
  EXPECT_EQ(read_file(path), "[\n  {\n    \"name\": \"A\",\n    \"path\": \"/a\",\n    \"options\": []\n  }\n]");
  EXPECT_FALSE(std::filesystem::exists(dir / "engines.json.bak"));

  // An unreadable list reads as empty; the next save keeps its bytes first.
  const std::string damaged = R"([{"name": "Mine", "path": "/opt/mine", "options": [{"name": "Hash"}]}])";
  write_file(path, damaged);
  state = EngineState::load(path);
  EXPECT_TRUE(state.configs.empty());
  state.configs.push_back({"Stockfish", "/usr/games/stockfish", {}});
  save_engine_configs(state);
  EXPECT_EQ(read_file(dir / "engines.json.bak"), damaged);
  EXPECT_EQ(load_engine_configs(path), state.configs);
  // A later save of a good list leaves the backup alone.
  save_engine_configs(state);
  EXPECT_EQ(read_file(dir / "engines.json.bak"), damaged);

  // No temporary files are left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"engines.json", "engines.json.bak"}));
}

TEST(EngineList, AnUnreadableListThatCannotBeBackedUpIsLeftAlone) {
  TempDir dir;
  const std::string damaged = "[{\"name\": \"Mine\"}]";
  write_file(dir / "engines.json", damaged);
  std::filesystem::create_directory(dir / "engines.json.bak");  // the backup cannot be written
  EngineState state{{{"A", "/a", {}}}, dir / "engines.json", std::nullopt};
  save_engine_configs(state);  // errors ignored
  EXPECT_EQ(read_file(dir / "engines.json"), damaged);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

// A folder tree for detection: each entry is created as a regular file, a
// folder ("dir:") or a link ("link:target").
class Places {
 public:
  std::filesystem::path make(const std::string& rel, const std::string& kind = "file") {
    const auto p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    if (kind == "dir") std::filesystem::create_directory(p);
    else if (kind.starts_with("link:")) std::filesystem::create_symlink(dir_ / kind.substr(5), p);
    else write_file(p, "#!/bin/sh\n");
    return p;
  }
  std::filesystem::path folder(const std::string& rel) {
    std::filesystem::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  std::string str(const std::string& rel) const { return (dir_ / rel).string(); }

 private:
  TempDir dir_;
};

TEST(Detect, FindsTheFirstHitPerEngineInFolderThenPathOrder) {
  Places t;
  t.make("usr/local/bin/stockfish");
  t.make("usr/bin/stockfish");
  t.make("usr/bin/lc0", "dir");  // a folder is not a hit
  t.make("path2/lc0");
  t.make("path3/lc0");
  DetectPlaces places{{t.folder("opt/homebrew/bin"), t.folder("usr/local/bin"), t.folder("usr/bin"),
                       t.folder("usr/games")},
                      ":" + t.str("missing") + ":" + t.str("path2") + ":" + t.str("path3")};
  auto found = detect_engines({}, places);
  EXPECT_EQ(found, (std::vector<EngineConfig>{{"Stockfish", t.str("usr/local/bin/stockfish"), {}},
                                              {"Leela (lc0)", t.str("path2/lc0"), {}}}));

  // A hit whose path is already listed is skipped, and the search for that
  // engine stops there.
  found = detect_engines({{"sf", t.str("usr/local/bin/stockfish"), {}}}, places);
  EXPECT_EQ(found, (std::vector<EngineConfig>{{"Leela (lc0)", t.str("path2/lc0"), {}}}));

  // Links are followed; no PATH means the folders only.
  Places u;
  u.make("real/stockfish-15");
  u.make("usr/games/stockfish", "link:real/stockfish-15");
  u.make("usr/games/lc0", "link:real/missing");  // a dangling link is no hit
  EXPECT_EQ(detect_engines({}, {{u.folder("usr/bin"), u.folder("usr/games")}, std::nullopt}),
            (std::vector<EngineConfig>{{"Stockfish", u.str("usr/games/stockfish"), {}}}));
  EXPECT_TRUE(detect_engines({}, {{u.str("nowhere")}, std::string("")}).empty());
}

TEST(Detect, EmptyAndRelativePathEntriesAreSkipped) {
  // A PATH of "", ".", "bin" and "::" entries would find the file in the
  // working folder; none of them may. An absolute entry after them still counts.
  Places t;
  t.make("work/stockfish");
  t.make("work/bin/lc0");
  t.make("abs/lc0");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(t.folder("work"));
  auto relative_only = detect_engines({}, {{}, std::string(":.:bin::./bin")});
  auto then_absolute = detect_engines({}, {{}, std::string("::bin:") + t.str("abs")});
  std::filesystem::current_path(before);
  EXPECT_TRUE(relative_only.empty());
  EXPECT_EQ(then_absolute, (std::vector<EngineConfig>{{"Leela (lc0)", t.str("abs/lc0"), {}}}));
}

TEST(Detect, IsLc0) {
  struct Case {
    EngineConfig c;
    bool lc0;
  } cases[] = {
      {{"Leela (lc0)", "/usr/bin/x", {}}, true},
      {{"Engine", "/opt/LC0/bin/engine", {}}, true},
      {{"LEELA chess", "/x", {}}, true},
      {{"leelaZero", "/x", {}}, true},
      {{"Stockfish", "/usr/bin/stockfish", {}}, false},
      {{"Lc 0", "/x", {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lc0(c.c), c.lc0) << c.c.name << " " << c.c.path;
}

TEST(Detect, ResolveStockfishPath) {
  Places t;
  const auto home = t.folder("home");
  t.make("usr/games/stockfish");
  const DetectPlaces places{{t.folder("usr/bin"), t.folder("usr/games")}, std::nullopt};
  const auto legacy = home / ".config" / "marolin" / "engines.json";
  std::filesystem::create_directories(legacy.parent_path());
  const std::string message = "geen Stockfish gevonden — geef een pad naar de stockfish-binary op";

  // An explicit path is taken as it is.
  EXPECT_EQ(resolve_stockfish_path(std::string("/my/sf"), home, places), "/my/sf");
  // Nothing listed: detection.
  EXPECT_EQ(resolve_stockfish_path(std::nullopt, home, places), t.str("usr/games/stockfish"));
  // A listed entry whose name mentions Stockfish wins, existing or not.
  write_file(legacy, R"([{"name": "Lc0", "path": "/l"}, {"name": "my STOCKFISH 16", "path": "/gone/sf"}])");
  EXPECT_EQ(resolve_stockfish_path(std::nullopt, home, places), "/gone/sf");
  // An entry under another name at the detected path hides it from detection.
  write_file(legacy, "[{\"name\": \"SF\", \"path\": \"" + t.str("usr/games/stockfish") + "\"}]");
  auto none = resolve_stockfish_path(std::nullopt, home, places);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), message);
  // The data folder's own list is not consulted; an unreadable legacy list is empty.
  write_file(legacy, "not json");
  EXPECT_EQ(resolve_stockfish_path(std::nullopt, home, places), t.str("usr/games/stockfish"));
}

}  // namespace
