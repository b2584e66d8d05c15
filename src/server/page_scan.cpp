// The reference-collection page scan.
#include "server/page_scan.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "server/web_import.h"

namespace server {

namespace {

constexpr std::string_view kTitleMarker = "class=\"ptitle\">";
constexpr std::string_view kAddressMarker = "data-downloadurl=\"";

struct Entity {
  std::string_view from, to;
};
// Order matters, as each entry runs over the result of those before it: "&amp;gt;" becomes "&gt;"
// and later ">", while "&amp;#038;" ends as "&#038;" because that entry has already run.
constexpr std::array<Entity, 11> kEntities{{
    {"&#038;", "&"},
    {"&amp;", "&"},
    {"&#8211;", "\u2013"},
    {"&#8212;", "\u2014"},
    {"&#8217;", "'"},
    {"&#8220;", "\""},
    {"&#8221;", "\""},
    {"&#8230;", "\u2026"},
    {"&gt;", ">"},
    {"&lt;", "<"},
    {"&nbsp;", " "},
}};

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // The search resumes after each match, so inserted text is not replaced again in the same call.
  // `from` must not be empty, or the position would never advance.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// One marker found in the page. `raw` points into the HTML, which must outlive the event; `pos`
// lets titles and addresses be merged.
struct Event {
  size_t pos;
  bool is_title;
  std::string_view raw;
};

// Every occurrence of `marker` whose text (up to `end`) is closed.
void collect(std::string_view html, std::string_view marker, char end, bool is_title, std::vector<Event>& out) {
  for (size_t at = html.find(marker); at != std::string_view::npos; at = html.find(marker, at + 1)) {
    size_t from = at + marker.size();
    size_t stop = html.find(end, from);
    if (stop == std::string_view::npos) continue;
    out.push_back({at, is_title, html.substr(from, stop - from)});
  }
}

}  // namespace

std::string html_entity_decode(std::string_view text) {
  std::string s = base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
  for (const Entity& e : kEntities) s = replace_all(s, e.from, e.to);
  return std::string(base::trim(s));
}

std::vector<std::pair<std::string, std::string>> scrape_lumbra(std::string_view html) {
  std::vector<Event> events;
  collect(html, kTitleMarker, '<', true, events);
  collect(html, kAddressMarker, '"', false, events);
  // Each kind is in page order by itself; sorting by position interleaves them, so an address
  // meets the last title before it.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.pos < b.pos; });

  std::vector<std::pair<std::string, std::string>> out;
  std::string title;
  for (const Event& e : events) {
    if (e.is_title) {
      title = html_entity_decode(e.raw);
      continue;
    }
    // An empty title clears the label, so its addresses are dropped instead of going to the title
    // before.
    if (title.empty()) continue;
    std::string address = html_entity_decode(e.raw);
    // The check runs on the decoded text because that is what the caller receives.
    if (!is_http_url(address)) continue;
    // The title is copied, not moved, since one title may serve several addresses.
    out.emplace_back(title, std::move(address));
  }
  return out;
}

base::Result<nlohmann::ordered_json, std::string> lumbra_scan(const net::HttpClient& client, const std::string* url,
                                                              const std::atomic<bool>* cancel) {
  if (!url) return base::fail(std::string("url ontbreekt"));
  if (!is_http_url(*url)) return base::fail(std::string("ongeldige URL"));
  auto page = net::get_text(client, *url, cancel);
  if (!page) return base::fail(page.error().text());

  nlohmann::ordered_json downloads = nlohmann::ordered_json::array();
  // The pairs own their strings, so these can be moved out. A page without matches gives an empty
  // list, not an error.
  for (auto& [label, address] : scrape_lumbra(*page)) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["label"] = std::move(label);
    entry["url"] = std::move(address);
    downloads.push_back(std::move(entry));
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["downloads"] = std::move(downloads);
  return answer;
}

}  // namespace server
