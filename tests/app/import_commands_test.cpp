// The desktop's PGN commands through the real handler on a real data
// folder: where an import goes and what every refusal leaves behind, the
// user's files left byte for byte as they were, one import at a time across
// the commands and the address import, the preview and the folder listing.
#include <unistd.h>

#include <httplib.h>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <zlib.h>

#include <cstdlib>
#include <future>
#include <map>
#include <optional>

#include "app/internal.h"
#include "app_fixture.h"
#include "store/db.h"
#include "server/app_state.h"
#include "server/pgn_files.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Outcome;
using testing::Program;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string games(int n, int first = 1) {
  std::string out;
  for (int i = first; i < first + n; ++i)
    out += "[Event \"G" + std::to_string(i) + "\"]\n[White \"W\"]\n[Black \"B\"]\n[Result \"1-0\"]\n\n1. e4 e5 2. Nf3 1-0\n\n";
  return out;
}

std::string gzip_member(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A 7z archive of regular files, written with libarchive's 7-Zip writer.
void write_7z(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  locale_t previous = ::uselocale(utf8);
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  ::uselocale(previous);
  ::freelocale(utf8);
}

// What this process has made in the temporary folder (private folders of
// imports and previews).
std::vector<std::string> our_temporaries() {
  const std::string prefix = "marolin-" + std::to_string(::getpid()) + "-";
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().native().starts_with(prefix)) out.push_back(e.path().native());
  return out;
}

void wait_for_jobs(Program& p) {
  auto state = p.app->slot()->get();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->jobs.wait_idle(testing::kPatience));
}

uint64_t games_in(Program& p, const std::string& name) {
  auto state = p.app->slot()->get();
  auto db = state->dbs.lock()->get(name);
  if (!db) return ~uint64_t{0};
  return (*db)->stats().value().games;
}

nlohmann::json progress(Program& p) { return p.api_ok("GET", "/api/import/progress"); }

// The record as a refused start leaves it: reset and free.
void expect_reset_and_free(Program& p) {
  const auto pr = progress(p);
  EXPECT_EQ(pr["running"], false) << pr.dump();
  EXPECT_EQ(pr["done"], false) << pr.dump();
  EXPECT_EQ(pr["result"], nullptr) << pr.dump();
  EXPECT_EQ(pr["error"], nullptr) << pr.dump();
  EXPECT_EQ(pr["parsed"], 0) << pr.dump();
  EXPECT_EQ(pr["total"], 0) << pr.dump();
}

// Every target of both commands, and every refusal of one: the answer, the
// games where they belong, and after a refusal a free, reset record with
// nothing of ours left in the temporary folder.
TEST(ImportCommands, TargetsAndRefusalsOfBothCommands) {
  Program p;
  p.api_ok("POST", "/api/databases/create", {{"name", "coll"}});
  p.api_ok("POST", "/api/databases/select", {{"name", "chess"}});
  p.ok("import_pgn", {{"pgn", "% BOOKTITLE Eerste\n" + games(1)}, {"book", true}, {"create", false}, {"db", "bestaand"}});
  wait_for_jobs(p);
  TempDir files;
  write_file(files / "partijen.pgn.gz", gzip_member(games(2)));

  struct Case {
    const char* label;
    json args;  // without the text or path
    std::string target;  // empty: refused
    std::string error;
    uint64_t games;  // in the target afterwards
  };
  const std::vector<Case> cases = {
      {"active", {{"create", false}}, "chess", "", 2},
      {"empty name with create", {{"db", ""}, {"create", true}}, "chess", "", 4},
      {"named", {{"db", "coll"}, {"create", false}}, "coll", "", 2},
      {"created", {{"db", " Nieuw deel "}, {"create", true}}, "Nieuw_deel", "", 2},
      {"create over existing", {{"db", "coll"}, {"create", true}}, "", "database bestaat al", 0},
      {"unknown", {{"db", "nope"}, {"create", false}}, "", "database bestaat niet", 0},
      {"book named", {{"db", "Mijn boek"}, {"create", false}, {"book", true}}, "Mijn_boek", "", 2},
      {"book exists", {{"db", "bestaand"}, {"create", false}, {"book", true}}, "", "boek bestaat al", 0},
  };
  for (const char* command : {"import_pgn", "import_file"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.label);
      json args = c.args;
      if (std::string(command) == "import_pgn") {
        args["pgn"] = games(2);
      } else {
        args["path"] = (files / "partijen.pgn.gz").string();
        if (!args.contains("book")) args["book"] = false;
      }
      // The second round meets the collections and books of the first.
      const bool again = std::string(command) == "import_file";
      if (again && (c.target == "Nieuw_deel" || c.target == "Mijn_boek")) {
        EXPECT_EQ(p.failure(command, args), c.target == "Nieuw_deel" ? "database bestaat al" : "boek bestaat al");
        expect_reset_and_free(p);
        continue;
      }
      Outcome o = p.call(command, args);
      if (c.target.empty()) {
        ASSERT_FALSE(o.ok) << o.text;
        if (!c.error.empty()) EXPECT_EQ(o.text, c.error);
        else EXPECT_FALSE(o.text.empty());
        expect_reset_and_free(p);
        EXPECT_EQ(our_temporaries(), std::vector<std::string>{});
        continue;
      }
      ASSERT_TRUE(o.ok) << o.text;
      EXPECT_EQ(o.text, R"({"started":true,"target":")" + c.target + R"("})");
      wait_for_jobs(p);
      const auto pr = progress(p);
      EXPECT_EQ(pr["result"]["games"], 2) << pr.dump();
      const uint64_t expected = c.target == "chess" ? (again ? c.games + 4 : c.games)
                                : c.target == "coll" ? (again ? 4 : 2)
                                                     : c.games;
      EXPECT_EQ(games_in(p, c.target), expected);
      EXPECT_EQ(our_temporaries(), std::vector<std::string>{});
    }
  }
  // Nothing was created for the refused names, and the active database never moved.
  const json dbs = p.api_ok("GET", "/api/databases");
  EXPECT_EQ(dbs["active"], "chess");
  EXPECT_EQ(dbs["databases"], json::array({"Nieuw_deel", "chess", "coll"}));
  EXPECT_EQ(read_file(files / "partijen.pgn.gz"), gzip_member(games(2)));
}

// Books made without a name: "boek" for text, the file's name without
// ".pgn.gz" (any case) for a file, the archive's stem for an archive; the
// title from a BOOKTITLE line.
TEST(ImportCommands, DefaultBookNamesAndTitles) {
  Program p;
  TempDir files;
  write_file(files / "Partijen.PGN.GZ", gzip_member(games(1)));
  write_7z(files / "archief.7z", {{"inhoud.pgn", games(1)}});
  write_file(files / "open.pgn", "% BOOKTITLE Mijn titel\n" + games(1));

  EXPECT_EQ(p.ok("import_pgn", {{"pgn", games(1)}, {"create", false}, {"book", true}})["target"], "boek");
  wait_for_jobs(p);
  EXPECT_EQ(p.failure("import_pgn", {{"pgn", games(1)}, {"create", false}, {"book", true}}), "boek bestaat al");
  expect_reset_and_free(p);
  for (auto [file, name] : {std::pair{"Partijen.PGN.GZ", "Partijen"}, {"archief.7z", "archief"}, {"open.pgn", "open"}}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(p.ok("import_file", {{"path", (files / file).string()}, {"create", false}, {"book", true}})["target"],
              name);
    wait_for_jobs(p);
    EXPECT_EQ(games_in(p, name), 1u);
  }
  const json books = p.api_ok("GET", "/api/books");
  EXPECT_NE(books.dump().find("Mijn titel"), std::string::npos) << books.dump();
  EXPECT_EQ(default_book_name("/x/.pgn"), "boek");
  EXPECT_EQ(default_book_name("/x/a.b.pgn.gz"), "a.b");
  EXPECT_EQ(default_book_name(std::string("/x/\xff.pgn")), "boek");
}

// A file the user chose is byte for byte the same after a preview and an
// import: plain, gzip of several members, a 7z archive, and a PGN file of
// the user lying beside the archive under the name an extraction once had.
TEST(ImportCommands, UserFilesSurvivePreviewAndImport) {
  Program p;
  TempDir files;
  write_file(files / "plain.pgn", games(3));
  write_file(files / "multi.pgn.gz", gzip_member(games(2)) + gzip_member(games(1, 3)));
  write_7z(files / "partijen.7z", {{"x.pgn", games(3)}});
  write_file(files / "partijen.x.pgn", "mine, not a game");
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(files.path())) before[e.path().filename()] = read_file(e.path());

  for (const char* name : {"plain.pgn", "multi.pgn.gz", "partijen.7z"}) {
    SCOPED_TRACE(name);
    const std::string path = (files / name).string();
    const json preview = p.ok("preview_pgn_file", {{"path", path}});
    EXPECT_EQ(preview["total"], 3);
    EXPECT_EQ(preview["games"].size(), 3u);
    const json started = p.ok("import_file", {{"path", path}, {"create", false}, {"book", false}});
    EXPECT_EQ(started["target"], "chess");
    EXPECT_EQ(progress(p)["total"], 3);  // counted before the answer
    wait_for_jobs(p);
    EXPECT_EQ(progress(p)["result"]["games"], 3);
    EXPECT_EQ(our_temporaries(), std::vector<std::string>{});
  }
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(files.path())) after[e.path().filename()] = read_file(e.path());
  EXPECT_EQ(after, before);
  EXPECT_EQ(games_in(p, "chess"), 9u);
}

TEST(ImportCommands, FileRefusals) {
  Program p;
  TempDir files;
  write_7z(files / "leeg.7z", {{"lees.txt", "geen partijen"}});
  write_file(files / "kapot.7z", std::string("7z\xBC\xAF\x27\x1C", 6) + "rest of nothing");
  const std::string missing = (files / "weg.pgn").string();
  struct Case {
    std::string path;
    std::string error;  // exact, or the prefix when it ends in ": "
  } cases[] = {
      {missing, "bestand bestaat niet: " + missing},
      {(files / "leeg.7z").string(), "uitpakken mislukt: geen .pgn bestand gevonden in het archief"},
      {(files / "kapot.7z").string(), "uitpakken mislukt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string text = p.failure("import_file", {{"path", c.path}, {"create", false}, {"book", false}});
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
      EXPECT_FALSE(text.substr(c.error.size()).starts_with("uitpakken mislukt")) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    expect_reset_and_free(p);
    EXPECT_EQ(our_temporaries(), std::vector<std::string>{});
  }
  EXPECT_TRUE(fs::exists(files / "leeg.7z"));
  EXPECT_TRUE(fs::exists(files / "kapot.7z"));
  EXPECT_EQ(p.failure("preview_pgn_file", {{"path", missing}}), "bestand bestaat niet: " + missing);
}

// A text without games and one without "[Event " start jobs with total 0.
TEST(ImportCommands, EmptyTextStartsAJobThatStoresNothing) {
  Program p;
  for (const char* text : {"", "1. e4 e5 *\n"}) {
    EXPECT_EQ(p.ok("import_pgn", {{"pgn", text}, {"create", false}})["started"], true);
    EXPECT_EQ(progress(p)["total"], 0);
    wait_for_jobs(p);
    EXPECT_EQ(progress(p)["error"], nullptr);
  }
}

// Pasted text that cannot be written to a temporary file (the temporary
// folder named by TMPDIR is a plain file): refused with the system's text,
// the record reset and free, nothing created.
TEST(ImportCommands, TemporaryFileNotWritable) {
  Program p;
  TempDir files;
  write_file(files / "geen-map", "x");
  const char* previous = std::getenv("TMPDIR");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TMPDIR", (files / "geen-map").c_str(), 1);
  std::error_code why;
  (void)fs::temp_directory_path(why);
  const std::string text = p.failure("import_pgn", {{"pgn", games(1)}, {"db", "nieuw"}, {"create", true}});
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(why);
  EXPECT_EQ(text, "tijdelijk bestand: " + why.message());
  expect_reset_and_free(p);
  EXPECT_EQ(p.api_ok("GET", "/api/databases")["databases"], json::array({"chess"}));
  EXPECT_EQ(read_file(files / "geen-map"), "x");
  EXPECT_EQ(our_temporaries(), std::vector<std::string>{});
}

TEST(ImportCommands, ClosedDatabase) {
  Program p;
  p.app->flush_db_before_exit();
  EXPECT_EQ(p.failure("import_pgn", {{"pgn", games(1)}, {"create", false}}), "db gesloten");
  EXPECT_EQ(p.failure("import_file", {{"path", "/x.pgn"}, {"create", false}, {"book", false}}), "db gesloten");
  EXPECT_EQ(our_temporaries(), std::vector<std::string>{});
}

// A web server whose PGN answer waits until the test lets it go.
class HeldPgnServer {
 public:
  HeldPgnServer() {
    server_.Get("/games.pgn", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(mutex_);
        asked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      res.set_content(games(2), "application/x-chess-pgn");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldPgnServer() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/games.pgn"; }
  bool wait_asked() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, testing::kPatience, [&] { return asked_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool asked_ = false, released_ = false;
};

// One import at a time: while an address import waits for its server, both
// commands are refused and its record stays as it was; started together,
// exactly one of the three runs.
TEST(ImportCommands, OneImportAtATime) {
  Program p;
  TempDir files;
  write_file(files / "a.pgn", games(2));
  const json file_args{{"path", (files / "a.pgn").string()}, {"create", false}, {"book", false}};
  const json text_args{{"pgn", games(2)}, {"create", false}};
  {
    HeldPgnServer web;
    const json url_body{{"url", web.url()}, {"db", nullptr}};
    EXPECT_EQ(p.api_ok("POST", "/api/import/url", url_body)["started"], true);
    ASSERT_TRUE(web.wait_asked());
    const json held = progress(p);
    EXPECT_EQ(held["phase"], "downloading");
    EXPECT_EQ(p.failure("import_file", file_args), "er loopt al een import");
    EXPECT_EQ(p.failure("import_pgn", text_args), "er loopt al een import");
    EXPECT_EQ(progress(p), held);
    web.release();
    wait_for_jobs(p);
    EXPECT_EQ(progress(p)["result"]["games"], 2);
  }
  for (int round = 0; round < 3; ++round) {
    HeldPgnServer web;
    web.release();
    auto a = p.begin("import_file", file_args);
    auto b = p.begin("import_pgn", text_args);
    auto c = p.begin("api", {{"method", "POST"}, {"path", "/api/import/url"}, {"body", {{"url", web.url()}}}});
    int started = 0;
    for (Outcome o : {a.get(), b.get(), c.get()}) {
      if (o.ok) ++started;
      else EXPECT_EQ(o.text, "er loopt al een import");
    }
    EXPECT_EQ(started, 1);
    wait_for_jobs(p);
    EXPECT_EQ(progress(p)["result"]["games"], 2);
  }
  EXPECT_EQ(our_temporaries(), std::vector<std::string>{});
}

// An upload that a transport wrote to a file stands in for import_pgn's
// text. The file is the program's whatever comes of the call: the job
// removes it when it ends, a refusal or any other command at once.
TEST(ImportCommands, AnUploadIsImportedAndNeverLeftBehind) {
  Program p;
  auto upload = [](const std::string& text) {
    auto made = server::create_temp_pgn();
    EXPECT_TRUE(made) << made.error().text;
    EXPECT_EQ(::write(made->fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(made->fd);
    return Upload(made->file);
  };
  auto send = [&](const std::string& name, const json& args, Upload file) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto answer = promise->get_future();
    p.app->handle(CommandCall{name, args.dump(), nullptr,
                              Resolver([promise](bool ok, std::string text) { promise->set_value(Outcome{ok, std::move(text)}); }),
                              std::move(file)});
    return answer.get();
  };
  struct Case {
    const char* what;
    std::string command;
    json args;
    std::optional<std::string> refusal;  // none: the import starts
  } cases[] = {
      {"imported", "import_pgn", {{"create", false}}, std::nullopt},
      {"arguments that do not read", "import_pgn", {{"create", "ja"}},
       "invalid args `create` for command `import_pgn`: invalid type: string \"ja\", expected a boolean"},
      {"a database that does not exist", "import_pgn", {{"create", false}, {"db", "nergens"}}, "database bestaat niet"},
      {"another command", "db_status", json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = send(c.command, c.args, upload(games(2)));
    if (c.refusal) {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.text, *c.refusal);
    } else {
      EXPECT_TRUE(o.ok) << o.text;
    }
    wait_for_jobs(p);
    EXPECT_EQ(our_temporaries(), std::vector<std::string>{});
  }
  EXPECT_EQ(p.api_ok("GET", "/api/stats")["games"], 2);
}

// The preview's answer: 500 games at most, the total of the whole file, a
// tree only for annotated games; no database needed.
TEST(PreviewCommand, CountsCapsAndTrees) {
  Program p;
  p.app->flush_db_before_exit();  // works without a database
  TempDir files;
  write_file(files / "500.pgn", games(500));
  write_file(files / "501.pgn", games(501));
  write_file(files / "empty.pgn", "");
  write_file(files / "notes.pgn", "[Event \"A\"]\n\n1. e4 {good} e5 (1... c5) 2. Nf3 $1 *\n\n" + games(1));
  struct Case {
    const char* file;
    std::size_t shown;
    int total;
    bool truncated;
  } cases[] = {{"500.pgn", 500, 500, false}, {"501.pgn", 500, 501, true}, {"empty.pgn", 0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const json v = p.ok("preview_pgn_file", {{"path", (files / c.file).string()}});
    EXPECT_EQ(v["games"].size(), c.shown);
    EXPECT_EQ(v["total"], c.total);
    EXPECT_EQ(v["truncated"], c.truncated);
  }
  const json v = p.ok("preview_pgn_file", {{"path", (files / "notes.pgn").string()}});
  ASSERT_EQ(v["games"].size(), 2u);
  EXPECT_TRUE(v["games"][0]["tree"].is_object() || v["games"][0]["tree"].is_array()) << v["games"][0]["tree"].dump();
  EXPECT_TRUE(v["games"][1]["tree"].is_null());
  EXPECT_EQ(v["games"][1]["plies"].size(), 3u);
  EXPECT_EQ(v["games"][1]["plies"][2]["san"], "Nf3");
  std::vector<std::string> keys;
  for (const auto& [k, _] : v["games"][1]["meta"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"belo", "black", "date", "eco", "event", "opening", "result", "round",
                                            "site", "welo", "white"}));
}

// The listing: PGN and gzip files in any letter case, sorted by bytes;
// links followed; folders, other files and names that are not UTF-8 left out.
TEST(ListCommand, PgnFilesOfAFolder) {
  Program p;
  p.app->flush_db_before_exit();
  TempDir t;
  const fs::path d = t / "map";
  for (const char* f : {"B.PGN", "a.pgn", "c.Gz", "d.txt", "f.pgnx"}) write_file(d / f, "x");
  fs::create_directories(d / "e.pgn");
  write_file(t / "elders.pgn", "x");
  fs::create_symlink(t / "elders.pgn", d / "link.pgn");
  fs::create_symlink(t / "nergens.pgn", d / "broken.pgn");
  fs::create_symlink(d / "e.pgn", d / "dirlink.pgn");
  write_file(d / std::string("bad\xff.pgn"), "x");
  const std::string base = d.string() + "/";
  EXPECT_EQ(p.ok("list_pgn_files", {{"path", d.string()}}),
            json::array({base + "B.PGN", base + "a.pgn", base + "c.Gz", base + "link.pgn"}));
  EXPECT_EQ(p.failure("list_pgn_files", {{"path", (t / "geen").string()}}), "No such file or directory");
}

}  // namespace
}  // namespace app
