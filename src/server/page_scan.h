// The reference-collection page scan: a public web page that lists PGN
// collections, each with a title (an element of class "ptitle") and one or
// more download addresses (attributes data-downloadurl). The scan pulls
// (title, address) pairs out of the page's HTML text by two fixed markers;
// nothing is stored, every scan fetches the page anew.
//
// The addresses go to the page as links and from there to the desktop's
// opener, so only absolute http and https addresses are kept: a relative,
// "javascript:", "file:" or other address from a page outside our control
// is dropped.
//
// Thread contract: plain functions without shared state; `lumbra_scan`
// blocks on the network and runs on the blocking pool.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "net/http_client.h"

namespace server {

// Replaces, in this order, each of "&#038;", "&amp;", "&#8211;", "&#8212;",
// "&#8217;", "&#8220;", "&#8221;", "&#8230;", "&gt;", "&lt;", "&nbsp;" by its
// character (the curly quotes by ASCII ones), every occurrence of one before
// the next, then trims Unicode white space from both ends. No other entity
// is decoded. Invalid UTF-8 is decoded lossily first.
std::string html_entity_decode(std::string_view text);

// The (label, address) pairs of a page, in page order: a title sets the
// current label (entity-decoded, also when empty); an address that follows
// a non-empty label gives a pair with its entity-decoded text when that is
// an absolute http or https address, and is dropped otherwise. Never fails.
std::vector<std::pair<std::string, std::string>> scrape_lumbra(std::string_view html);

// The scan of the page at `url` (none when the query had no `url`):
// {"downloads": [{"label", "url"}, ...]}. Failures: "url ontbreekt",
// "ongeldige URL" (not beginning with "http://" or "https://" exactly), or
// the HTTP client's message unchanged.
base::Result<nlohmann::ordered_json, std::string> lumbra_scan(const net::HttpClient& client, const std::string* url,
                                                              const std::atomic<bool>* cancel = nullptr);

}  // namespace server
