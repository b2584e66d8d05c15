// The command handler: its names, the argument failures, the synchronous
// commands and api through the router.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/internal.h"
#include "app_fixture.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::Outcome;
using testing::Program;

// The list must keep the order in which the commands are declared, because each found command is
// cast to a number and compared with its index here. A command added in the middle of the
// declaration has to go to the same place in this list, or every name after it fails.
TEST(CommandTable, NamesMatchWholeAndCaseSensitive) {
  const char* names[] = {"api",
                         "db_status",
                         "eval_channel",
                         "stop_eval",
                         "import_pgn",
                         "import_file",
                         "preview_pgn_file",
                         "take_pending_pgn",
                         "import_puzzles_file",
                         "list_pgn_files",
                         "open_database",
                         "open_url",
                         "download_net_channel",
                         "install_engine_channel",
                         "save_gemini_key",
                         "gemini_key_status",
                         "recognize_scoresheet",
                         "revalidate_scoresheet"};
  int synchronous = 0;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto c = find_command(names[i]);
    ASSERT_TRUE(c.has_value()) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*c), i) << names[i];  // declared in table order
    // Each `true` adds one, so this counts the commands answered before `handle` returns.
    synchronous += is_synchronous(*c);
  }
  // Six of the eighteen names. A command that moves to or from the synchronous ones changes this
  // count, and with it whether its caller may read the answer right after `handle`.
  EXPECT_EQ(synchronous, 6);
  using namespace std::string_view_literals;
  // Each entry is a near miss: other case, a space at either end, nothing, one letter too many or
  // too few, or another separator. The `sv` suffix keeps the closing NUL of the last one, so that
  // name is nine characters long; a lookup that treated it as a C string would see `open_url` and
  // match.
  for (std::string_view n : {"API"sv, "api "sv, " api"sv, ""sv, "apis"sv, "db_statu"sv, "install_engine_channelx"sv,
                             "stop-eval"sv, "open_url\0"sv})
    EXPECT_FALSE(find_command(n).has_value()) << n;
}

TEST(CommandTable, AnUnknownNameIsRefusedWithoutRunningAnything) {
  Program p;
  // Stays empty if the resolver is never called, and an empty optional does not equal the text
  // expected below, so a refusal without an answer fails the test too.
  std::optional<std::string> failure;
  // The command goes to `handle` directly because `Program::begin` drops the returned bool. The
  // resolver writes to locals by reference, and they are read as soon as `handle` returns, so the
  // refusal must come within the call.
  const bool known = p.app->handle(CommandCall{"API", "{}", nullptr, Resolver([&](bool ok, std::string text) {
                                                 EXPECT_FALSE(ok);
                                                 failure = text;
                                               })});
  EXPECT_FALSE(known);
  EXPECT_EQ(failure, "command API not found");
}

TEST(Commands, ArgumentFailuresNameTheCommandAndTheKey) {
  Program p;
  auto sink = std::make_shared<testing::RecordingSink>();
  // One bad call and its exact failure text. `with_channel` says whether a sink goes along with
  // the call, apart from the `channel` key in `args`: a key of 1 without a sink is refused as not
  // being a channel. A whole number out of range, such as 300 or -1 for a u8 (0 to 255), is an
  // "invalid value"; another kind of JSON, 2.5 included, is an "invalid type".
  struct Case {
    const char* command;
    json args;
    bool with_channel;
    const char* failure;
  } cases[] = {
      {"api", json{{"path", "/api/engines"}}, false, "command api missing required key method"},
      {"api", json{{"method", 5}, {"path", "/api/engines"}}, false,
       "invalid args `method` for command `api`: invalid type: integer `5`, expected a string"},
      {"api", json{{"method", "GET"}, {"path", nullptr}}, false,
       "invalid args `path` for command `api`: invalid type: null, expected a string"},
      {"eval_channel", json{{"fen", "x"}, {"lines", 300}, {"channel", 1}}, true,
       "invalid args `lines` for command `eval_channel`: invalid value: integer `300`, expected u8"},
      {"eval_channel", json{{"fen", "x"}, {"lines", -1}, {"channel", 1}}, true,
       "invalid args `lines` for command `eval_channel`: invalid value: integer `-1`, expected u8"},
      {"eval_channel", json{{"fen", "x"}, {"lines", "3"}, {"channel", 1}}, true,
       "invalid args `lines` for command `eval_channel`: invalid type: string \"3\", expected u8"},
      {"eval_channel", json{{"fen", "x"}, {"lines", 2.5}, {"channel", 1}}, true,
       "invalid args `lines` for command `eval_channel`: invalid type: floating point `2.5`, expected u8"},
      {"eval_channel", json{{"fen", "x"}, {"lines", 1}}, true, "command eval_channel missing required key channel"},
      {"eval_channel", json{{"fen", "x"}, {"lines", 1}, {"channel", 1}}, false,
       "invalid args `channel` for command `eval_channel`: invalid type: integer `1`, expected a channel"},
      {"open_url", json::object(), false, "command open_url missing required key url"},
      {"save_gemini_key", json{{"key", true}}, false,
       "invalid args `key` for command `save_gemini_key`: invalid type: boolean `true`, expected a string"},
      {"download_net_channel", json{{"channel", 1}}, true, "command download_net_channel missing required key net"},
      {"install_engine_channel", json{{"pkg", json::array()}, {"channel", 1}}, true,
       "invalid args `pkg` for command `install_engine_channel`: invalid type: a sequence, expected a string"},
      {"import_pgn", json{{"pgn", "1. e4 *"}, {"create", "yes"}}, false,
       "invalid args `create` for command `import_pgn`: invalid type: string \"yes\", expected a boolean"},
      {"revalidate_scoresheet", json::object(), false, "command revalidate_scoresheet missing required key plies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // `failure` also checks that the command did fail, so a call that succeeds is reported even
    // before the texts are compared.
    EXPECT_EQ(p.failure(c.command, c.args, c.with_channel ? sink : nullptr), c.failure);
  }
  EXPECT_EQ(sink->count(), 0u);  // no body ran
  // Arguments that are not an object.
  Outcome o = p.begin("api", json::array({1})).get();
  // `begin` sends the array as the text `[1]`. The failure names no key, since there is no object
  // to look one up in.
  EXPECT_EQ(o.text, "invalid args for command `api`: invalid type: a sequence, expected a map");
}

// The puzzle file import runs through the server's start: refusals come
// back as the command's failure, a start answers at once and its progress
// route shows the stored puzzles when the job has finished.
TEST(Commands, ImportPuzzlesFileStartsTheImportJob) {
  testing::TempDir t;
  testing::write_file(t / "puzzles.csv",
                      "PuzzleId,FEN,Moves,Rating,RatingDeviation,Popularity,NbPlays,Themes,GameUrl,OpeningTags\n"
                      "00sHx,r1bqkbnr/pppp1ppp/2n5/4p2Q/2B1P3/8/PPPP1PPP/RNB1K1NR b KQkq - 3 3,g8f6 h5f7,1024,75,95,"
                      "5210,mate mateIn1 oneMove opening,https://lichess.org/yyznGmXs/black#5,Kings_Pawn_Game\n");
  Program p;
  const std::string missing = (t / "none.csv").string();
  // The path is well formed here, so this failure is about the file itself, while the next one is
  // about the arguments.
  EXPECT_EQ(p.failure("import_puzzles_file", json{{"path", missing}}), "bestand bestaat niet: " + missing);
  EXPECT_EQ(p.failure("import_puzzles_file", json::object()),
            "command import_puzzles_file missing required key path");
  // The file has a header line and one puzzle line. The start answers with a total of 2, yet the
  // finished job reports 1 puzzle, so the total must not be read as the number of puzzles.
  EXPECT_EQ(p.ok("import_puzzles_file", json{{"path", (t / "puzzles.csv").string()}}),
            json::parse(R"({"started":true,"total":2})"));
  // The command answers when the job starts, so the progress route may be asked for the final
  // result only after the jobs are idle.
  ASSERT_TRUE(p.app->slot()->get()->jobs.wait_idle(testing::kPatience)) << "the end of the puzzle import";
  const json progress = p.ok("api", json{{"method", "GET"}, {"path", "/api/import-puzzles/progress"}});
  EXPECT_EQ(progress["done"], true);
  EXPECT_EQ(progress["error"], nullptr);
  EXPECT_EQ(progress["result"]["puzzles"], 1);
}

TEST(Commands, TakePendingPgnHandsTheFileOverOnce) {
  testing::TempDir t;
  testing::write_file(t / "game.PGN", "1. e4 *");
  Program::Start start;
  start.args = {(t / "game.PGN").string()};
  Program p(std::move(start));
  // The path comes from the start arguments and is given back exactly as passed; the extension in
  // capitals counts as a PGN file as well.
  EXPECT_EQ(p.ok("take_pending_pgn"), (t / "game.PGN").string());
  // `ok` also returns null for a command that failed, but it has then already failed the test, so
  // null here means a successful answer with nothing pending.
  EXPECT_EQ(p.ok("take_pending_pgn"), nullptr);
  p.app->pending().set("/later.pgn");  // a second start hands one over
  EXPECT_EQ(p.ok("take_pending_pgn"), "/later.pgn");
  // Two starts before the page takes one: the later file wins.
  p.app->pending().set("/first.pgn");
  p.app->pending().set("/second.pgn");
  // Only one path is kept: `/second.pgn` has replaced `/first.pgn`, so the next take finds nothing
  // rather than the earlier file.
  EXPECT_EQ(p.ok("take_pending_pgn"), "/second.pgn");
  EXPECT_EQ(p.ok("take_pending_pgn"), nullptr);
}

TEST(Commands, RevalidateScoresheetRebuildsTheGame) {
  Program p;
  // The moves are given as read from the sheet, in playing order, with the move number and side
  // beside each: 1. e4 e5 2. Pf3 makes three plies, and index 2 is White's second move.
  const json plies = json::array({json{{"move_number", 1}, {"side", "white"}, {"read", "e4"}},
                                  json{{"move_number", 1}, {"side", "black"}, {"read", "e5"}},
                                  json{{"move_number", 2}, {"side", "white"}, {"read", "Pf3"}}});
  const json game = p.ok("revalidate_scoresheet", json{{"plies", plies}});
  EXPECT_EQ(game["all_legal"], true);
  EXPECT_EQ(game["plies"].size(), 3u);
  EXPECT_EQ(game["plies"][2]["san"], "Nf3") << game.dump();  // Dutch P is the knight
  // A key given twice is refused, which only the raw text can tell.
  std::optional<Outcome> o;
  // `Program::begin` takes a `json` value, whose objects hold a key once, so the repeated key
  // would be gone before the command saw it. The raw text is therefore passed to `handle`
  // directly.
  p.app->handle(CommandCall{"revalidate_scoresheet", R"({"plies":[],"plies":[]})", nullptr,
                            Resolver([&](bool ok, std::string t) { o = Outcome{ok, t}; })});
  ASSERT_TRUE(o.has_value());  // synchronous: answered before handle returned
  EXPECT_FALSE(o->ok);
  EXPECT_NE(o->text.find("duplicate field `plies`"), std::string::npos) << o->text;
}

TEST(Api, ReachesTheRouterWithTheRequestAsSent) {
  Program p;
  // An unknown route names the method and path as sent, without the query.
  EXPECT_EQ(p.api_failure("GET", "/api/nope?x=1"), "onbekend endpoint: GET /api/nope");
  // The method is not changed to capitals on the way: the failure repeats `get` as it was sent.
  EXPECT_EQ(p.api_failure("get", "/api/engines"), "onbekend endpoint: get /api/engines");
  // A null body and a missing one both reach the router as none.
  EXPECT_EQ(p.api_failure("POST", "/api/eval/breakdown", nullptr), "veld ontbreekt: fen");
  // `api_failure` above sends `"body": null`, while this call leaves the key out; the same failure
  // for both shows that they are treated alike.
  EXPECT_EQ(p.failure("api", json{{"method", "POST"}, {"path", "/api/eval/breakdown"}}), "veld ontbreekt: fen");
  // A reply is the route's JSON value unchanged.
  const json answer = p.api_ok("POST", "/api/eval/breakdown", json{{"fen", "8/8/8/8/8/8/8/K6k w - - 0 1"}});
  // The position has only the two kings, so neither side has material and the total is expected to
  // be level.
  EXPECT_EQ(answer["total"]["blended"], 0);
}

TEST(Api, EveryCommandThatNeedsTheDatabaseFailsWhileTheSlotIsEmpty) {
  Program p;
  // Empties the slot while the App itself keeps running, so commands can still be sent and must
  // each answer with a failure.
  p.app->flush_db_before_exit();
  auto sink = std::make_shared<testing::RecordingSink>();
  EXPECT_EQ(p.api_failure("GET", "/api/engines"), "db gesloten");
  EXPECT_EQ(p.failure("stop_eval"), "db gesloten");
  // `x` is no position, yet the answer is about the closed database: the lack of a database is
  // reported before the position is looked at. The arguments are otherwise of the right types, so
  // none of these calls fails on them.
  EXPECT_EQ(p.failure("eval_channel", json{{"fen", "x"}, {"lines", 1}, {"channel", 1}}, sink), "db gesloten");
  EXPECT_EQ(p.failure("download_net_channel", json{{"net", "bt4"}, {"channel", 1}}, sink), "db gesloten");
  EXPECT_EQ(p.failure("install_engine_channel", json{{"pkg", "lc0"}, {"channel", 1}}, sink), "db gesloten");
  EXPECT_EQ(sink->count(), 0u);
  // The synchronous commands need no database.
  EXPECT_EQ(p.ok("gemini_key_status"), false);
  // `ready` stays true after the slot is emptied, so it does not tell whether a database is open
  // at this moment.
  EXPECT_TRUE(p.ok("db_status")["ready"]);
}

TEST(Api, ARequestKeepsTheStateItTookWhenTheSlotIsEmptiedMeanwhile) {
  // The delay before `bestmove` leaves time to empty the slot during the search. The engine is
  // declared before the Program, so it is destroyed after the App that uses it.
  testing::FakeEngine engine("fen *\ndelay 400\nbestmove e2e4");
  Program p;
  p.api_ok("POST", "/api/engines/add", json{{"name", "fake"}, {"path", engine.path()}});
  p.api_ok("POST", "/api/engines/select", json{{"name", "fake"}});
  auto move = p.begin("api", json{{"method", "POST"},
                                  {"path", "/api/engine_move"},
                                  {"body", json{{"fen", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"},
                                                {"level", 1}}}});
  // The logged `go movetime` shows that the request has taken its state and is searching. Emptying
  // the slot before that could make the request itself fail with `db gesloten`, which is another
  // case.
  ASSERT_TRUE(testing::eventually([&] { return engine.log().find("go movetime") != std::string::npos; }));
  p.app->flush_db_before_exit();  // the window closes while the move is thought about
  const Outcome o = move.get();
  ASSERT_TRUE(o.ok) << o.text;
  // The engine's `e2e4` comes back as `e4`, so the request finished its work after the slot was
  // emptied; the request below starts later and finds no database.
  EXPECT_EQ(o.value()["san"], "e4");
  EXPECT_EQ(p.api_failure("GET", "/api/engines"), "db gesloten");
}

TEST(OpenUrl, OnlyWebAddressesAreHandedToTheDesktop) {
  struct Case {
    const char* url;
    bool web;
  } cases[] = {
      {"https://lichess.org/@/x", true},
      {"http://example.org", true},
      {"HTTPS://Example.org/a?b=c#d", true},
      {"http://127.0.0.1:8080/", true},
      {"-v", false},
      {"--help", false},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"http://", false},
      {"https:///etc/passwd", false},
      {"http://a b", false},
      {"http://a\nb", false},
      {"http:example.org", false},
      {"", false},
      {"geen url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.url), c.web) << c.url;
}

// Sets PATH for one scope.
class ScopedPath {
 public:
  // `getenv` may return null, from which no string can be made, hence the test. The value is
  // copied before `setenv` replaces it, since the pointer need not stay valid after that.
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(OpenUrl, StartsTheHandlerWithTheAddressAndReapsIt) {
  Program p;
  testing::TempDir bin;
  // The fake handler records its arguments and its process id, then ends.
  testing::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / "args").string() +
                                            ".tmp'\necho $$ > '" + (bin / "pid.tmp").string() + "'\nmv '" +
                                            (bin / "pid.tmp").string() + "' '" + (bin / "pid").string() +
                                            "'\nmv '" + (bin / "args.tmp").string() + "' '" +
                                            (bin / "args").string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  {
    // The fake's folder comes first, so it is found before an installed `xdg-open`; the system
    // folders stay in the path because the script needs `mv`.
    ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(p.failure("open_url", json{{"url", "-v"}}), "alleen http- en https-adressen kunnen geopend worden");
    EXPECT_EQ(p.failure("open_url", json{{"url", "file:///etc/passwd"}}),
              "alleen http- en https-adressen kunnen geopend worden");
    EXPECT_FALSE(fs::exists(bin / "args.tmp"));  // the handler never ran
    EXPECT_EQ(p.ok("open_url", json{{"url", "https://example.org/?q=1&r=2"}}), nullptr);
  }
  // The script writes both files under other names and renames them when complete, so a file that
  // exists here can be read whole.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(bin / "pid") && fs::exists(bin / "args"); }));
  // The script prints one line for each argument, so this single line shows that the address
  // arrived as one argument, with its `&` and `?` untouched by a shell.
  EXPECT_EQ(testing::read_file(bin / "args"), "https://example.org/?q=1&r=2\n");
  // The ended child is collected: its process entry goes away.
  std::string pid = testing::read_file(bin / "pid");
  // With the line feed left on, the path below would be like `/proc/1234` plus a line feed, which
  // never exists, and the check would pass at once whatever became of the child.
  pid.pop_back();  // its line feed
  const fs::path proc = "/proc/" + pid;
  // An ended child keeps its `/proc` entry until its parent waits for it, so the entry's going
  // shows that it was collected.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(proc); })) << proc << " stayed a zombie";

  // No `xdg-open` can be found in a folder that does not exist; the system's error text must come
  // back as the command's failure.
  ScopedPath empty((bin / "nothing-here").string());
  EXPECT_EQ(p.failure("open_url", json{{"url", "https://example.org"}}), "No such file or directory");
}

// The handler (and the browser it starts) gets no blocked or ignored signal
// of ours: not SIGPIPE, which the program ignores, nor the stop signals a
// thread may block for its sigwait.
TEST(OpenUrl, TheHandlerStartsWithNoSignalBlockedOrIgnored) {
  Program p;
  testing::TempDir bin;
  const fs::path seen = bin / "signals";
  // `$$` is the shell's own process id, so the masks read are those the handler was started with.
  // The rename at the end keeps the test from reading a file that is half written.
  testing::write_file(bin / "xdg-open", "#!/bin/sh\ngrep '^Sig\\(Blk\\|Ign\\)' /proc/$$/status > '" +
                                            seen.string() + ".tmp'\nmv '" + seen.string() + ".tmp' '" +
                                            seen.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child would
  // inherit this unless it is reset. The old action is kept and put back below, as later tests
  // share this process.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t stops, old_mask;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  // The mask belongs to this thread and passes on to the threads and processes it starts. It is
  // saved and restored for the same reason as the action above.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stops, &old_mask), 0);
  {
    ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(p.ok("open_url", json{{"url", "https://example.org/"}}), nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(seen); }));
  const std::string status = testing::read_file(seen);
  // The blocked mask must be zero in all its 64 bits. This also fixes the layout on which the
  // parsing below relies: the `SigIgn` line follows directly.
  ASSERT_TRUE(status.starts_with("SigBlk:\t0000000000000000\nSigIgn:\t")) << status;
  // The C library sets its own two signals (32 and 33), which no program
  // may use, to be ignored in what posix_spawn starts; none of the others.
  const uint64_t ignored = std::stoull(status.substr(status.find("SigIgn:\t") + 8), nullptr, 16);
  // Signal n is bit n-1, so 32 and 33 are bits 31 and 32, together 0x180000000. SIGPIPE is 13, bit
  // 12: if it were still ignored, 0x180001000 would leave 0x1000 here and fail.
  EXPECT_EQ(ignored & ~uint64_t{0x180000000}, 0u) << status;
}

}  // namespace
}  // namespace app
