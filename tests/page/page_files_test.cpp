// The page compiled into the program: every file is there, decompresses to
// exactly the file it was built from, carries its type and (the page only)
// its policy; the piece images and the icon are in the form the window and
// the piece scheme need.
#include "page/page_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "test_paths.h"

namespace {

// Binary mode keeps line ends as they are on disk, since callers compare the result byte for byte.
// A file that can't be opened records a non-fatal failure and yields an empty string, so the
// caller carries on.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Expected {
  const char* path;
  const char* source;  // relative to the build folder's staged page
  const char* mime;
};

// The row count must equal the number of embedded files, so a file added to the page needs a row
// here. Only the position of /index.html is checked; the other rows are looked up by path.
const Expected kFiles[] = {
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/static/css/app.css", "static/css/app.css", "text/css; charset=utf-8"},
    {"/static/js/main.js", "static/js/main.js", "text/javascript; charset=utf-8"},
};

TEST(PageFiles, EveryFileDecompressesToItsSourceWithItsType) {
  ASSERT_EQ(page::all_files().size(), std::size(kFiles));
  EXPECT_EQ(page::all_files()[0].path, "/index.html");
  for (const Expected& e : kFiles) {
    SCOPED_TRACE(e.path);
    auto file = page::find_file(e.path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->mime, e.mime);
    std::string source = read_file(std::string(MAROLIN_BINARY_DIR) + "/web/" + e.source);
    // An unreadable source also reads as empty; stopping here keeps the comparisons below from
    // running against nothing.
    ASSERT_FALSE(source.empty());
    auto bytes = page::decompressed(*file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, source);
    EXPECT_LT(file->brotli.size(), source.size()) << "stored compressed";
  }
  // index.html and the style sheet are staged unchanged from web/.
  EXPECT_EQ(*page::decompressed(*page::find_file("/index.html")),
            read_file(std::string(MAROLIN_SOURCE_DIR) + "/web/index.html"));
  // main.js has no such check against a single file under web/, because it is joined from several
  // modules; TheScriptIsItsModulesInOrder compares it piece by piece.
  EXPECT_EQ(*page::decompressed(*page::find_file("/static/css/app.css")),
            read_file(std::string(MAROLIN_SOURCE_DIR) + "/web/static/css/app.css"));
}

// Lookup is by exact path: a query string, other letter case, a missing or extra slash and dot
// segments each make a miss. shell.js is reachable only as a part of main.js, and piece images are
// not found through this lookup.
TEST(PageFiles, OtherPathsAreNotFound) {
  for (const char* path : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/static/js/main.js?x=1",
                           "/static/js/", "/static/js/shell.js", "/pieces/wK", "/../index.html",
                           "/index.html/"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(page::find_file(path));
  }
}

TEST(PageFiles, ACorruptStoredFileIsAnErrorNotGarbage) {
  auto file = *page::find_file("/static/js/main.js");
  std::vector<std::uint8_t> broken(file.brotli.begin(), file.brotli.end());
  // XOR with a non-zero value is sure to change the byte. Together with the three bytes cut off
  // below, the stream is damaged both in its middle and at its end.
  broken[broken.size() / 2] ^= 0x5a;
  broken.resize(broken.size() - 3);
  page::PageFile copy = file;
  copy.brotli = broken;
  auto out = page::decompressed(copy);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), page::PageError::corrupt);
}

TEST(PageFiles, TheScriptIsItsModulesInOrder) {
  std::string script = *page::decompressed(*page::find_file("/static/js/main.js"));
  // End of the module matched last. Each search starts from here, so a module placed before its
  // predecessor is not found and the test fails.
  std::size_t at = 0;
  for (const char* module : {"shell.js", "board.js", "nav.js", "live-eval.js", "home-board.js", "frame.js", "start.js"}) {
    SCOPED_TRACE(module);
    std::string marker = std::string("// ---- js/") + module + " ----\n";
    std::size_t found = script.find(marker, at);
    ASSERT_NE(found, std::string::npos);
    std::string text = read_file(std::string(MAROLIN_SOURCE_DIR) + "/web/js/" + module);
    EXPECT_EQ(script.compare(found + marker.size(), text.size(), text), 0);
    // Steps past both marker and module text. For nav.js the marker is 23 characters, so a marker
    // found at 1000 with a 200-byte module moves the position to 1223.
    at = found + marker.size() + text.size();
  }
  EXPECT_EQ(at, script.size()) << "nothing follows the last module";
}

TEST(PageFiles, ThePageCarriesNoInlineScriptAndLoadsItsTwoFiles) {
  std::string html = *page::decompressed(*page::find_file("/index.html"));
  EXPECT_NE(html.find("<html lang=\"nl\">"), std::string::npos);
  EXPECT_NE(html.find("<link rel=\"stylesheet\" href=\"/static/css/app.css\">"), std::string::npos);
  // Every script element loads a file, and the only one is main.js, last in the body.
  std::regex script_tag("<script\\b[^>]*>");
  // Closing tags don't count, because the pattern needs the name right after "<". The iterator
  // refers to the regex instead of copying it, so the regex has to be a named object that outlives
  // it.
  auto tags = std::sregex_iterator(html.begin(), html.end(), script_tag);
  ASSERT_EQ(std::distance(tags, std::sregex_iterator()), 1);
  const std::string tag = "<script src=\"/static/js/main.js\"></script>";
  std::size_t script = html.find(tag);
  ASSERT_NE(script, std::string::npos);
  // Only spaces and newlines may stand between the script element and the end of the body.
  EXPECT_EQ(html.find_first_not_of(" \n", script + tag.size()), html.find("</body>"));
  // No inline event handler attribute (onclick=, onload=, ...).
  EXPECT_FALSE(std::regex_search(html, std::regex("<[^>]*\\son[a-z]+\\s*=", std::regex::icase)));
}

TEST(PagePolicy, EightDirectivesInOrderServedWithThePageOnly) {
  std::string_view policy = page::content_security_policy();
  EXPECT_EQ(page::find_file("/index.html")->policy, policy);
  EXPECT_TRUE(page::find_file("/static/css/app.css")->policy.empty());
  EXPECT_TRUE(page::find_file("/static/js/main.js")->policy.empty());

  std::vector<std::string> names;
  // A name counts only at the very start or right after "; ", so sources are not taken for
  // directives: "default-src 'self'; img-src" gives default-src and img-src.
  std::regex directive("(?:^|; )([a-z-]+)");
  std::string text(policy);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), directive); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "style-src", "script-src", "connect-src",
                                             "base-uri", "form-action", "frame-ancestors"}));
  // The closing semicolon is part of the search, so a further source at the end of this directive
  // would fail the test.
  EXPECT_NE(text.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  // Scripts from the page's files only; nothing re-bases, posts elsewhere or frames the page.
  EXPECT_NE(text.find("script-src 'self';"), std::string::npos);
  EXPECT_TRUE(text.ends_with("; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")) << text;
  EXPECT_NE(text.find("pieces: http://pieces.localhost data:"), std::string::npos);
  // No web origin may be reached: the page's own origin and the shell's channel only.
  EXPECT_NE(text.find("connect-src 'self' marolin-ipc: http://marolin-ipc.localhost;"), std::string::npos);
}

// Extra sources are appended to the end of the script-src list, separated by spaces and in the
// order given, while the neighbouring directives keep their text.
TEST(PagePolicy, ScriptSourcesGoToTheScriptDirectiveOnly) {
  std::vector<std::string> sources{"'sha256-abc='", "'nonce-xyz'"};
  std::string policy = page::with_script_sources(page::content_security_policy(), sources);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-abc=' 'nonce-xyz'; connect-src"), std::string::npos);
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline'; script-src"), std::string::npos);
  // First and last occurrence coincide only if there is just one; that it occurs at all was
  // established by the first check.
  EXPECT_EQ(policy.find("sha256"), policy.rfind("sha256")) << "added once, to one directive";
  EXPECT_EQ(page::with_script_sources(page::content_security_policy(), {}), page::content_security_policy());
  // A policy without a script directive is left as it is.
  EXPECT_EQ(page::with_script_sources("default-src 'self'", sources), "default-src 'self'");
}

TEST(PieceImages, TwelveSmallPlainSvgDocuments) {
  std::set<std::string_view> names;
  for (auto n : page::piece_names()) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string_view>{"wK", "wQ", "wR", "wB", "wN", "wP", "bK", "bQ", "bR", "bB", "bN", "bP"}));
  for (std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    auto svg = page::piece_image(name);
    ASSERT_TRUE(svg);
    std::string text(*svg);
    EXPECT_EQ(text, read_file(std::string(MAROLIN_SOURCE_DIR) + "/web/pieces/" + std::string(name) + ".svg"));
    EXPECT_NE(text.find("viewBox=\"0 0 45 45\""), std::string::npos);
    // Only paths, groups and circles; nothing that runs or loads.
    static const std::regex element("<([a-zA-Z]+)");
    // Only opening tags match, since a letter must follow "<" directly.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), element);
         it != std::sregex_iterator(); ++it) {
      std::string tag = (*it)[1];
      EXPECT_TRUE(tag == "svg" || tag == "path" || tag == "g" || tag == "circle") << tag;
    }
    EXPECT_EQ(text.find("href"), std::string::npos);
    EXPECT_EQ(text.find("url("), std::string::npos);
    EXPECT_FALSE(std::regex_search(text, std::regex("\\son[a-z]+=", std::regex::icase)));
  }
}

// Colour is a lower-case letter and piece an upper-case one, with no prefix, suffix or file
// extension tolerated.
TEST(PieceImages, NamesAreExact) {
  for (const char* name : {"wk", "WK", "wK.svg", "/wK", "", "wKing", "xK", "bp"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(page::piece_image(name));
  }
}

TEST(WindowIcon, ThirtyTwoSquareRgbaWithATransparentCornerAndAnOpaqueMiddle) {
  auto icon = page::window_icon();
  // 32 x 32 pixels at 4 bytes each. This has to hold before the lambda below indexes into the
  // data.
  ASSERT_EQ(icon.size(), 4096u);
  // Pixels lie row by row with alpha as the last of four bytes: (16, 16) is pixel 528, so its
  // alpha is byte 2115.
  auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "rounded corner";
  EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
