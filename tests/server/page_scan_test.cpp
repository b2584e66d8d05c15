// The reference-collection page scan: entity decoding, pairing titles with
// download addresses, dropping addresses that are not absolute http(s),
// and the scan of a page served by a fake server.
#include "server/page_scan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_web.h"

namespace server {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Entities are replaced one kind after another, so an early replacement can form an entity that a
// later one decodes. "&amp;lt;" becomes "&lt;" and then "<", and "&#038;amp;" becomes "&amp;" and
// then "&". "&amp;amp;" stops at "&amp;" because the pass for that entity is not repeated.
TEST(HtmlEntityDecode, TheElevenEntitiesInTheirOrderThenTrim) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In the last case the literal is split because a hex escape takes every hex digit after it, and
  // b is one.
  const Case cases[] = {
      {"a&#8211;b &amp; c&nbsp;", "a\u2013b & c"},
      {"&amp;lt;", "<"},
      {"&amp;amp;", "&amp;"},
      {"&#038;amp;", "&"},
      {"&#8217;&#8220;x&#8221;&#8230;&gt;&#8212;", "'\"x\"\u2026>\u2014"},
      {"&quot;&#39;&eacute;&#8216;", "&quot;&#39;&eacute;&#8216;"},
      {" \t\u00a0x y\u2003\n", "x y"},
      {"&nbsp;&nbsp;", ""},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_entity_decode(c.in), c.out) << c.in;
}

// An address takes the nearest title before it, so one title can serve several addresses, and
// repeated pairs are kept. An address with no title before it, or with an empty one, is dropped.
TEST(ScrapeLumbra, TitlesPairedWithTheAddressesAfterThem) {
  const std::string t = R"(<h2 class="ptitle">)";
  // The scan looks for the class and the attribute, not the tag: the next test puts its titles in
  // div elements.
  auto a = [](const std::string& url) { return R"(<a data-downloadurl=")" + url + R"(">get</a>)"; };
  struct Case {
    const char* name;
    std::string html;
    Pairs pairs;
  };
  const Case cases[] = {
      {"no markers", "<html><body>nothing</body></html>", {}},
      {"one title, one address", t + "Mega 2024</h2>" + a("https://x.org/m.pgn"), {{"Mega 2024", "https://x.org/m.pgn"}}},
      {"address before the first title is dropped", a("https://x.org/0.pgn") + t + "T</h2>" + a("https://x.org/1.pgn"),
       {{"T", "https://x.org/1.pgn"}}},
      {"a title with an inner element is empty and drops what follows",
       t + "<span>T</span></h2>" + a("https://x.org/1.pgn") + t + "U</h2>" + a("https://x.org/2.pgn"),
       {{"U", "https://x.org/2.pgn"}}},
      {"two addresses, and the same one twice",
       t + "T</h2>" + a("https://x.org/1.pgn") + a("http://x.org/2.pgn") + a("http://x.org/2.pgn"),
       {{"T", "https://x.org/1.pgn"}, {"T", "http://x.org/2.pgn"}, {"T", "http://x.org/2.pgn"}}},
      {"entities in both", t + "a&#8211;b &amp; c&nbsp;</h2>" + a("https://x.org/g?a=1&amp;b=2"),
       {{"a\u2013b & c", "https://x.org/g?a=1&b=2"}}},
      {"unclosed markers add nothing",
       t + "T</h2>" + a("https://x.org/1.pgn") + t + "no end then " + R"(data-downloadurl="https://x.org/2)",
       {{"T", "https://x.org/1.pgn"}}},
      {"only absolute http(s) addresses",
       t + "T</h2>" + a("/files/rel.pgn") + a("javascript:alert(1)") + a("file:///etc/passwd") + a("HTTPS://x.org/u") +
           a("mailto:a@b") + a("//x.org/proto-relative") + a(" https://x.org/spaced.pgn "),
       {{"T", "https://x.org/spaced.pgn"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scrape_lumbra(c.html), c.pairs) << c.name;
}

TEST(LumbraScan, ThePageFetchedAndScanned) {
  net::testing::FakeServer server(net::testing::Tls::Good);
  server.http().Get("/collections", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<div class="ptitle">Lumbra&#8217;s Giga</div><a data-downloadurl="https://d.org/giga.7z">x</a>)"
                    R"(<div class="ptitle">Online</div><a data-downloadurl="/rel.7z">y</a>)",
                    "text/html");
  });
  server.start();
  net::HttpClient client = net::testing::test_client();

  std::string url = server.base_url() + "/collections";
  auto answer = lumbra_scan(client, &url);
  ASSERT_TRUE(answer) << answer.error();
  // The right single quote entity in the label comes out as a plain apostrophe, and the second
  // entry is missing because its address is relative.
  EXPECT_EQ(answer->dump(), R"({"downloads":[{"label":"Lumbra's Giga","url":"https://d.org/giga.7z"}]})");

  struct Case {
    std::optional<std::string> url;
    std::string error;
  };
  // The page's own address is not trimmed, unlike the addresses found inside a page, so a leading
  // space makes it invalid. The last case passes that check and fails at the fetch, where the
  // message repeats the status and the address.
  const Case cases[] = {
      {std::nullopt, "url ontbreekt"},
      {" " + url, "ongeldige URL"},
      {"HTTPS://127.0.0.1/", "ongeldige URL"},
      {"ftp://127.0.0.1/", "ongeldige URL"},
      {server.base_url() + "/gone",
       "HTTP status client error (404 Not Found) for url (" + server.base_url() + "/gone)"},
  };
  for (const Case& c : cases) {
    // A null pointer stands for a request without the url field, which has its own message.
    auto r = lumbra_scan(client, c.url ? &*c.url : nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace server
