// Request parsing, the compiled route table and dispatch.
#include "server/router.h"

#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/number.h"
#include "base/panic.h"
#include "base/unicode.h"
#include "server/app_state.h"

namespace server {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only Word restricts which route matches. Text and Number both accept any piece, and a Number is
// first read as a number in dispatch(), after the route is chosen.
enum class SegmentKind { Word, Text, Number };

struct Segment {
  std::string_view text;  // the word; empty for placeholders
  SegmentKind kind = SegmentKind::Word;
};

// The segment texts are views into the route's pattern, so the pattern's characters must outlive
// the index; the table's string literals do.
struct CompiledRoute {
  std::vector<Segment> segments;
  RouteHandler handler;
};

// Candidates by (method, number of segments, length of the second segment).
using BucketKey = std::tuple<bool, std::size_t, std::size_t>;

// Turns "/api/game/{id:u32}/meta" into Word api, Word game, Number, Word meta. Placeholder names
// are dropped, as handlers get values by position.
CompiledRoute compile(const Route& route) {
  CompiledRoute c{{}, route.handler};
  for (std::string_view s : split_segments(route.pattern)) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      c.segments.push_back({{}, s.ends_with(":u32}") ? SegmentKind::Number : SegmentKind::Text});
    } else {
      c.segments.push_back({s, SegmentKind::Word});
    }
  }
  // The table's own shape: every route lies under /api/ with a word after it.
  MAROLIN_ASSERT(route.method == "GET" || route.method == "POST");
  MAROLIN_ASSERT((route.handler.async == nullptr) != (route.handler.sync == nullptr));
  // match() relies on this: it compares the first piece with "api" itself, and the bucket key
  // needs the second word's real length, which a placeholder, stored with empty text, would give
  // as 0.
  MAROLIN_ASSERT(c.segments.size() >= 2 && c.segments[0].text == "api" && c.segments[1].kind == SegmentKind::Word);
  return c;
}

}  // namespace

struct RouteIndex::Compiled {
  std::map<BucketKey, std::vector<CompiledRoute>> buckets;

  // Returns the first fitting route in table order, or null. GET /api/books/x/chapters has the key
  // (false, 4, 5), which "/api/tutor/structures/{id}" shares; the word at index 1 tells them
  // apart.
  const CompiledRoute* match(std::string_view method, const std::vector<std::string_view>& segments) const {
    if (method != "GET" && method != "POST") return nullptr;
    // The size test comes first because a path such as "/" yields a single empty piece, and
    // segments[1] is read below.
    if (segments.size() < 2 || segments[0] != "api") return nullptr;
    auto it = buckets.find(BucketKey{method == "POST", segments.size(), segments[1].size()});
    if (it == buckets.end()) return nullptr;
    for (const CompiledRoute& route : it->second) {
      bool fits = true;
      // The key includes the segment count, so both lists have the same length and one index
      // serves both.
      for (std::size_t i = 1; fits && i < segments.size(); ++i) {
        fits = route.segments[i].kind != SegmentKind::Word || route.segments[i].text == segments[i];
      }
      if (fits) return &route;
    }
    return nullptr;
  }
};

RouteIndex::RouteIndex(std::span<const Route> routes) : compiled_(std::make_unique<Compiled>()) {
  for (const Route& route : routes) {
    CompiledRoute c = compile(route);
    // The key is built before `c` is moved into its bucket. Appending keeps table order, so of two
    // overlapping routes the earlier wins.
    BucketKey key{route.method == "POST", c.segments.size(), c.segments[1].text.size()};
    compiled_->buckets[key].push_back(std::move(c));
  }
}

// Defined here, where Compiled is complete, because unique_ptr needs the full type to delete it.
RouteIndex::~RouteIndex() = default;

// Collects raw bytes first and reads them as UTF-8 only at the end, since one character can span
// several escapes: "%C3%A9" is two bytes but one "é".
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;  // a "%" without two hex digits stays as it is
    }
  }
  return base::utf8_lossy(bytes);
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value. "a=1&&b&a=2"
// gives a = "2" and b = "".
QueryMap parse_query(std::string_view query) {
  QueryMap map;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, which would keep the whole query
    // and loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    map.insert_or_assign(percent_decode(name, true), percent_decode(value, true));
  }
  return map;
}

// The result is never empty and its views point into the argument's text. A trailing slash counts:
// "/api/games/" gives "api", "games" and "", so it does not match the two-segment route.
std::vector<std::string_view> split_segments(std::string_view route_path) {
  while (route_path.starts_with('/')) route_path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const std::size_t slash = route_path.find('/');
    segments.push_back(route_path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    route_path.remove_prefix(slash + 1);
  }
  return segments;
}

Result<uint32_t> parse_u32_segment(std::string_view segment) {
  auto number = base::parse_decimal<uint32_t>(segment);
  if (number) return *number;
  switch (number.error()) {
    case base::NumberError::empty: return base::fail(std::string("cannot parse integer from empty string"));
    case base::NumberError::invalid_digit: return base::fail(std::string("invalid digit found in string"));
    case base::NumberError::out_of_range: break;
  }
  return base::fail(std::string("number too large to fit in target type"));
}

// The text, state and body are taken by value so that they live in the coroutine's frame; the
// views and the RouteCall's references point at them while an async handler is suspended.
runtime::Task<RouteResult> RouteIndex::dispatch(Shared state, std::string method, std::string path,
                                                std::optional<nlohmann::json> body) const {
  const std::size_t question = path.find('?');
  const std::string_view route_path = std::string_view(path).substr(0, question);
  const QueryMap query =
      question == std::string::npos ? QueryMap() : parse_query(std::string_view(path).substr(question + 1));
  const std::vector<std::string_view> segments = split_segments(route_path);
  const CompiledRoute* route = compiled_->match(method, segments);
  if (!route) co_return base::fail(fmt::format("onbekend endpoint: {} {}", method, route_path));

  RouteCall call{state, method, route_path, query, body, {}, {}};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (route->segments[i].kind == SegmentKind::Text) {
      // Decoding after the split lets a name contain "%2F" without adding a segment. Handlers read
      // texts and numbers by position, so the order of these pushes matters.
      call.texts.push_back(percent_decode(segments[i], false));
    } else if (route->segments[i].kind == SegmentKind::Number) {
      auto number = parse_u32_segment(segments[i]);
      // A bad number ends the request here; no other route is tried.
      if (!number) co_return base::fail(std::move(number).error());
      call.numbers.push_back(*number);
    }
  }
  if (route->handler.sync) co_return route->handler.sync(call);
  co_return co_await route->handler.async(call);
}

runtime::Task<RouteResult> dispatch(Shared state, std::string method, std::string path,
                                    std::optional<nlohmann::json> body) {
  // Built on the first request, with initialisation that is thread-safe by the language. Being
  // static, it outlives every task that dispatch() returns.
  static const RouteIndex index(route_table());
  return index.dispatch(std::move(state), std::move(method), std::move(path), std::move(body));
}

}  // namespace server
