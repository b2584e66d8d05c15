// The window's decisions, checked without a display: the two schemes, the
// served policy and the injected script's hash, which documents may use the
// bridge and navigate, the channel in a command's arguments, where a
// download of the page is written, and the PGN file of a second start.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "page/page_files.h"
#include "shell/shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace shell {
namespace {

TEST(PiecesScheme, AnswersTheTwelveNamesInTheirSpellings) {
  // The page's own lookup is the yardstick: the scheme must hand out exactly these bytes, not
  // merely some SVG.
  const std::string king(*page::piece_image("wK"));
  for (const char* path : {"/wK", "/wK.svg", "//wK.svg", "/wK.svg.svg", "/wK?x=1", "wK"}) {
    const SchemeResponse r = serve_piece_image(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, "image/svg+xml") << path;
    EXPECT_EQ(r.body, king) << path;
  }
  // The other names are checked by status only; the loop follows page::piece_names(), so a name
  // added there is tested without a change here.
  for (std::string_view name : page::piece_names())
    EXPECT_EQ(serve_piece_image("/" + std::string(name)).status, 200) << name;
}

// Names match whole and with their case: /wk and /WK both fail, and so does /wKing, which merely
// begins with a name. Only leading slashes are forgiven, so /wK/ is refused while //wK.svg is
// served.
TEST(PiecesScheme, RefusesEverythingElseWithNotFound) {
  for (const char* path : {"/wk", "/WK", "/wK.png", "/", "", "/pieces/wK", "/wKing", "/../wK", "/wK/"}) {
    const SchemeResponse r = serve_piece_image(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "not found") << path;
    // A refusal carries a text body but leaves the content type empty.
    EXPECT_EQ(r.content_type, "") << path;
  }
}

// The hash a browser computes for the script: SHA-256 over its bytes, Base64.
std::string expected_hash(std::string_view script) {
  // A SHA-256 digest is 32 bytes long, the length that is also passed to the encoder below.
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns 32 bytes into 44 characters, and EVP_EncodeBlock adds a terminating zero, so 45
  // of the 64 bytes are used. The conversion to std::string below relies on that zero.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, 32);
  // The single quotes belong to the source expression in a Content-Security-Policy; without them a
  // browser would not read it as a hash.
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

// The three spellings of the page must give one body, and its policy must carry a hash that is
// computed here from the script's bytes, apart from the code under test.
TEST(AppScheme, ServesThePageWithThePolicyNamingTheInjectedScript) {
  const SchemeResponse index = serve_page_file("/index.html");
  ASSERT_EQ(index.status, 200);
  // rfind with position 0 is a prefix test, so a charset parameter after text/html is accepted.
  EXPECT_EQ(index.content_type.rfind("text/html", 0), 0u) << index.content_type;
  EXPECT_NE(index.body.find("<title>Brevant</title>"), std::string::npos);
  EXPECT_EQ(serve_page_file("/").body, index.body);
  EXPECT_EQ(serve_page_file("/index.html?x=1").body, index.body);

  // If the script changed and its hash did not, a browser would refuse to run the injected script;
  // this comparison catches that.
  const std::string hash = expected_hash(bridge_script());
  EXPECT_EQ(bridge_script_hash(), hash);
  EXPECT_EQ(index.policy, served_policy());
  // The page's one policy, which the test transport serves as it stands,
  // with the hash added to script-src only: scripts from the page's files
  // and the injected one, nothing inline; style-src stays as written, so
  // inline styles stay allowed.
  const std::string policy = index.policy;
  const std::array<std::string, 1> sources{hash};
  EXPECT_EQ(policy, page::with_script_sources(page::content_security_policy(), sources));
  // The semicolons on both sides pin the whole directive: one more source in script-src, such as
  // 'unsafe-inline', would break the match.
  EXPECT_NE(policy.find("; script-src 'self' " + hash + ";"), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  EXPECT_TRUE(policy.ends_with("; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")) << policy;
  // The first and last find agree only if the hash occurs once or not at all, and the script-src
  // check above rules out the latter.
  EXPECT_EQ(policy.find(hash), policy.rfind(hash)) << "the hash is named once";
}

// A browser takes the policy from the document, so the script and the style carry none. The
// refused paths include a folder, a step upwards, a piece that belongs to the other scheme, and
// the page's name in capitals.
TEST(AppScheme, ServesTheScriptAndStyleWithoutPolicyAndNothingElse) {
  for (const char* path : {"/static/js/main.js", "/static/css/app.css"}) {
    const SchemeResponse r = serve_page_file(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.body.empty()) << path;
    EXPECT_EQ(r.policy, "") << path;
  }
  for (const char* path : {"/missing", "/static/js/", "/../index.html", "/pieces/wK", "/INDEX.HTML"}) {
    EXPECT_EQ(serve_page_file(path).status, 404) << path;
  }
}

TEST(Bridge, OnlyDocumentsOfTheAppOriginMayUseIt) {
  struct Case {
    const char* uri;
    bool ours;
  };
  for (const Case& c : std::vector<Case>{
           {"marolin://app/index.html", true},
           {"marolin://app/", true},
           {"marolin://app", true},
           {"marolin://app.evil/index.html", false},
           {"marolin://app@evil/index.html", false},
           {"marolin://apple/index.html", false},
           {"marolin://other/index.html", false},
           {"MAROLIN://app/index.html", false},
           {"https://app/index.html", false},
           {"about:blank", false},
           {"", false},
       }) {
    EXPECT_EQ(is_app_uri(c.uri), c.ours) << c.uri;
  }
}

TEST(Bridge, NavigationStaysWithinThePage) {
  struct Case {
    const char* uri;
    bool user_link;
    Navigation expected;
  };
  for (const Case& c : std::vector<Case>{
           {"marolin://app/index.html", false, Navigation::allow},
           {"marolin://app/index.html", true, Navigation::allow},
           {"https://example.org/", true, Navigation::open_external},
           {"HTTP://example.org/", true, Navigation::open_external},
           {"https://example.org/", false, Navigation::refuse},
           {"file:///etc/passwd", true, Navigation::refuse},
           {"pieces://localhost/wK", true, Navigation::refuse},
           {"about:blank", false, Navigation::refuse},
           {"javascript:alert(1)", true, Navigation::refuse},
           {"data:text/html,<script>1</script>", true, Navigation::refuse},
           {"marolin://evil/index.html", true, Navigation::refuse},
           // The page's own blobs are saved, never shown; nobody else's.
           {"blob:marolin://app/5b1d9c3e-0f7a-4c1e-9d2b-7e6f1a2b3c4d", true, Navigation::download},
           {"blob:marolin://app/5b1d9c3e-0f7a-4c1e-9d2b-7e6f1a2b3c4d", false, Navigation::download},
           {"blob:marolin://app.evil/5b1d9c3e", true, Navigation::refuse},
           {"blob:https://example.org/5b1d9c3e", true, Navigation::refuse},
           {"blob:null/5b1d9c3e", true, Navigation::refuse},
           {"BLOB:marolin://app/5b1d9c3e", true, Navigation::refuse},
       }) {
    EXPECT_EQ(decide_navigation(c.uri, c.user_link), c.expected) << c.uri << " " << c.user_link;
  }
}

// A channel is an object whose single member __channel holds an integer, placed directly under a
// key of the arguments object. {"onEvent":{"__channel":12}} gives key onEvent and id 12; text, a
// fraction or a second member beside it gives none. Unreadable JSON also gives none instead of an
// exception.
TEST(Bridge, FindsThePerCallChannelInTheArguments) {
  struct Case {
    const char* args;
    std::optional<std::pair<std::string, long long>> expected;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"fen":"x","lines":2,"channel":{"__channel":7}})", std::pair<std::string, long long>{"channel", 7}},
           {R"({"onEvent":{"__channel":12}})", std::pair<std::string, long long>{"onEvent", 12}},
           {R"({"fen":"x"})", std::nullopt},
           {R"({"channel":{"__channel":"7"}})", std::nullopt},
           {R"({"channel":{"__channel":7,"extra":1}})", std::nullopt},
           {R"({"channel":{"__channel":1.5}})", std::nullopt},
           {R"([{"__channel":7}])", std::nullopt},
           {"null", std::nullopt},
           {"not json", std::nullopt},
       }) {
    const auto found = find_channel(c.args);
    // Must stop the test on a mismatch, because the block below reads c.expected whenever
    // something was found.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.args;
    if (found) {
      EXPECT_EQ(found->key, c.expected->first) << c.args;
      EXPECT_EQ(found->id, c.expected->second) << c.args;
    }
  }
}

// The bridge's reading of a message: what the page's call rejects with, and
// what reaches the command handler. The message as a whole is outside JSON:
// at the nesting limit it is read, one level more is refused by its text.
TEST(Bridge, ReadsMessagesUnderTheNestingLimit) {
  // An api call whose body holds `levels` arrays: the message, its args and
  // the body object take three levels of the limit.
  auto api_call = [](std::size_t levels) {
    // The brackets are opened and closed in equal number, so the text is valid JSON at any depth
    // and only the nesting can be the ground for refusal.
    return R"({"kind":"invoke","name":"api","args":{"method":"POST","path":"/api/query","body":{"query":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}}}";
  };
  // Built from the constant, so the expected text moves along when the limit is changed.
  const std::string too_deep = "JSON te diep genest: meer dan " + std::to_string(base::kJsonMaxDepth) + " niveaus";
  struct Case {
    const char* what;
    std::string text;
    std::optional<BridgeMessage::Kind> kind;  // none: refused with `error`
    // The message's name when kind is set, otherwise the exact error text.
    std::string name_or_error;
  };
  // Depth has a text of its own and all other faults share one. A hundred thousand unclosed
  // brackets count as too deep, not as unreadable, so the limit has to act before the missing ends
  // are noticed. Leaving out args is allowed; leaving out name is not.
  const std::vector<Case> cases{
      {"at the limit", api_call(base::kJsonMaxDepth - 3), BridgeMessage::Kind::invoke, "api"},
      {"one level more", api_call(base::kJsonMaxDepth - 2), std::nullopt, too_deep},
      {"a hundred thousand levels", api_call(100000), std::nullopt, too_deep},
      {"only brackets", std::string(100000, '['), std::nullopt, too_deep},
      {"a shell call", R"({"kind":"shell","name":"message","args":{"text":"x"}})", BridgeMessage::Kind::shell, "message"},
      {"no args", R"({"kind":"invoke","name":"db_status"})", BridgeMessage::Kind::invoke, "db_status"},
      {"not JSON", "{kind", std::nullopt, "onleesbaar bericht"},
      {"empty", "", std::nullopt, "onleesbaar bericht"},
      {"no name", R"({"kind":"invoke"})", std::nullopt, "onleesbaar bericht"},
      {"a name that is no text", R"({"kind":"invoke","name":1})", std::nullopt, "onleesbaar bericht"},
      {"another kind", R"({"kind":"eval","name":"x"})", std::nullopt, "onleesbaar bericht"},
      {"an array", R"(["invoke","api"])", std::nullopt, "onleesbaar bericht"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = read_bridge_message(c.text);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << (got ? got->name : got.error());
    if (!got) {
      EXPECT_EQ(got.error(), c.name_or_error);
      // A refused message has no kind or name to compare.
      continue;
    }
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->name, c.name_or_error);
  }
  // The args go on as JSON text, whole; none is null.
  const auto at_limit = read_bridge_message(api_call(base::kJsonMaxDepth - 3));
  ASSERT_TRUE(at_limit);
  // dump() writes without spaces, so the result can be compared with plain brackets; a single
  // level lost on the way would show.
  EXPECT_EQ(nlohmann::json::parse(at_limit->args)["body"]["query"].dump(),
            std::string(base::kJsonMaxDepth - 3, '[') + std::string(base::kJsonMaxDepth - 3, ']'));
  // The text null is itself valid JSON, so a handler can parse args without a separate case for a
  // call that has none.
  EXPECT_EQ(read_bridge_message(R"({"kind":"invoke","name":"db_status"})")->args, "null");
}

// A folder set by the desktop wins without a look at the disk; the fallback under home counts only
// if it exists as a folder. An empty setting is treated like an absent one.
TEST(Download, GoesToTheDesktopsFolderElseDownloadsElseHome) {
  test_support::TempDir with_downloads;
  std::filesystem::create_directory(with_downloads / "Downloads");
  test_support::TempDir without;
  test_support::TempDir with_a_file_named_so;
  // A regular file called Downloads shows that existence alone is not enough for the fallback.
  test_support::write_file(with_a_file_named_so / "Downloads", "");
  struct Case {
    const char* what;
    const char* xdg;
    std::filesystem::path home;
    std::filesystem::path expected;
  };
  // Choosing a folder does not require it to exist, as /srv/neer shows; create_download_file makes
  // a missing one later.
  for (const Case& c : std::vector<Case>{
           {"the desktop's folder", "/srv/neer", with_downloads.path(), "/srv/neer"},
           {"the desktop's folder, even when missing", "/srv/neer", without.path(), "/srv/neer"},
           {"none set: ~/Downloads", nullptr, with_downloads.path(), with_downloads / "Downloads"},
           {"set empty: ~/Downloads", "", with_downloads.path(), with_downloads / "Downloads"},
           {"no ~/Downloads: home", nullptr, without.path(), without.path()},
           {"~/Downloads not a folder: home", nullptr, with_a_file_named_so.path(), with_a_file_named_so.path()},
       }) {
    EXPECT_EQ(download_folder(c.xdg, c.home), c.expected) << c.what;
  }
}

// Number 1 stands for the name unchanged, so the first visible number is 2. The split is at the
// last dot, which turns archief.pgn.gz into archief.pgn (2).gz, and a dot at the very start begins
// no extension.
TEST(Download, NumbersTheNameBeforeItsExtension) {
  struct Case {
    const char* name;
    int n;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {"partij.pgn", 1, "partij.pgn"},
           {"partij.pgn", 2, "partij (2).pgn"},
           {"partij.pgn", 13, "partij (13).pgn"},
           {"archief.pgn.gz", 2, "archief.pgn (2).gz"},
           {"partij", 2, "partij (2)"},
           {".pgn", 2, ".pgn (2)"},
       }) {
    EXPECT_EQ(numbered_file_name(c.name, c.n), c.expected) << c.name << " " << c.n;
  }
}

// Each case: the folder's files before, the file the download gets. Every
// file that was there keeps its bytes; a link of the name is not followed.
TEST(Download, TakesTheFirstFreeNameAndNeverReplacesAFile) {
  using Files = std::vector<std::string>;
  struct Case {
    const char* what;
    Files before;
    const char* expected;
  };
  // Names are tried in order of their number, not counted on from the highest: with partij.pgn and
  // partij (3).pgn present, number 2 is the first free one.
  for (const Case& c : std::vector<Case>{
           {"an empty folder", {}, "partij.pgn"},
           {"the name taken", {"partij.pgn"}, "partij (2).pgn"},
           {"two taken", {"partij.pgn", "partij (2).pgn"}, "partij (3).pgn"},
           {"a gap is filled", {"partij.pgn", "partij (3).pgn"}, "partij (2).pgn"},
           {"another game's name is no obstacle", {"partij (2).pgn"}, "partij.pgn"},
       }) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    // Each file holds its own name, so both an overwritten and a swapped file would be noticed
    // afterwards.
    for (const std::string& name : c.before) test_support::write_file(dir / name, "oud " + name);
    const auto made = create_download_file(dir.path(), "partij.pgn");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, dir / c.expected);
    // The file is already there, empty, when the call returns, which keeps the name taken until
    // the download is written. file_size throws for a missing file, so its existence is tested
    // too.
    EXPECT_EQ(std::filesystem::file_size(*made), 0u);
    for (const std::string& name : c.before) EXPECT_EQ(test_support::read_file(dir / name), "oud " + name) << name;
  }

  test_support::TempDir dir;
  // The link points to nothing, so a check that follows links would call the name free, and
  // creating the file through it would make elders.pgn. The link itself must count as taking the
  // name.
  std::filesystem::create_symlink(dir / "elders.pgn", dir / "partij.pgn");
  const auto past_link = create_download_file(dir.path(), "partij.pgn");
  ASSERT_TRUE(past_link) << past_link.error();
  EXPECT_EQ(*past_link, dir / "partij (2).pgn");
  EXPECT_FALSE(std::filesystem::exists(dir / "elders.pgn")) << "the link's target was made";
}

// Both missing levels, neer and laden, are made in one call.
TEST(Download, MakesAMissingFolderAndSaysWhyItCannotWrite) {
  test_support::TempDir dir;
  const auto deep = create_download_file(dir / "neer" / "laden", "partij.pgn");
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(*deep, dir / "neer" / "laden" / "partij.pgn");

  // A folder under a regular file cannot be made, whoever asks (root too).
  test_support::write_file(dir / "blok", "");
  const std::string blocked = (dir / "blok" / "Downloads").string();
  const auto under_file = create_download_file(dir / "blok" / "Downloads", "partij.pgn");
  ASSERT_FALSE(under_file);
  // The message ends with the system's own text for the error, after the full path that could not
  // be made.
  EXPECT_EQ(under_file.error(), "kan map niet maken " + blocked + ": Not a directory");

  // A name must be one plain path component, or the file could land outside the chosen folder. The
  // error repeats the name as given; for the empty name it ends after the colon and space.
  for (const char* name : {"", ".", "..", "../partij.pgn", "a/b.pgn"}) {
    const auto bad = create_download_file(dir.path(), name);
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error(), std::string("ongeldige bestandsnaam: ") + name);
  }
}

// The result is an index into the whole argument list, program name included, so Game.PGN in third
// place gives 2. The ending is compared without regard to case and must close the argument:
// a.pgn.gz.txt is passed over, and .gz counts only after .pgn.
TEST(SecondStart, TakesTheFirstPgnArgumentAsGiven) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::size_t> expected;
  };
  for (const Case& c : std::vector<Case>{
           {{"marolin", "x.txt", "Game.PGN"}, 2},
           {{"marolin", "a.pgn", "b.pgn"}, 1},
           {{"marolin", "x.txt"}, std::nullopt},
           {{"marolin", "ARCHIEF.PGN.GZ"}, 1},
           {{"marolin", "x.gz"}, std::nullopt},
           {{"marolin", ".pgn"}, 1},
           {{"marolin", "pgn"}, std::nullopt},
           {{"marolin", "a.pgn.gz.txt", "z.Pgn.Gz"}, 2},
           {{}, std::nullopt},
       }) {
    // The list may be empty, so the argument shown on failure is read only when there is one.
    EXPECT_EQ(second_start_pgn(c.args), c.expected) << (c.args.size() > 1 ? c.args[1] : "");
  }
}

}  // namespace
}  // namespace shell
