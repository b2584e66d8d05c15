// The router: the single entry through which the page's HTTP-like requests
// (a method, a path that may carry a query string after "?", an optional
// JSON body) reach the system's logic. dispatch() parses the request, finds
// the one route it names in the route table, runs it and answers with one
// JSON value or with a failure whose text the page shows as it stands.
//
// Parsing and matching:
// - The route path is everything before the first "?"; the query string,
//   everything after it, is decoded as a URL-encoded form ("+" and percent
//   escapes; invalid UTF-8 becomes U+FFFD); a key given twice keeps its
//   last value.
// - The route path loses its leading "/"s and is split at every "/" (empty
//   pieces kept). Route words are compared whole, byte for byte, after the
//   method ("GET" or "POST", exactly), the number of segments and the length
//   of the second segment have narrowed the candidates.
// - Placeholders in the table: "{name:u32}" takes an unsigned 32-bit decimal
//   number (its parse failure is the request's failure: "cannot parse
//   integer from empty string", "invalid digit found in string", "number
//   too large to fit in target type"); any other "{name}" takes free text,
//   percent-decoded (the page percent-encodes names it puts in a path).
// - A request no route matches fails with "onbekend endpoint: {method}
//   {route path}".
// - Answers are JSON (answer.h): a nlohmann::json value, whose objects keep
//   their keys in ascending byte order whatever order a route inserted them
//   in, or text a route wrote in that same form.
//
// Thread contract: dispatch runs on a runtime worker, one task per request,
// many at once; it has no lock or queue of its own. A route does its work
// (store reads and writes, manager calls) inline on that worker and
// suspends only where its own code says so; nothing is moved to the
// blocking pool here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/runtime.h"
#include "server/answer.h"
#include "server/db_manager.h"

namespace server {

struct AppState;
using Shared = std::shared_ptr<AppState>;

using RouteResult = Result<Answer>;
using QueryMap = std::map<std::string, std::string, std::less<>>;

// One request as a route sees it. Everything lives until the route returns.
struct RouteCall {
  const Shared& state;
  std::string_view method;
  std::string_view path;  // the route path, as sent, before any "?"
  const QueryMap& query;
  const std::optional<nlohmann::json>& body;  // absent when the page sent none
  std::vector<std::string> texts;             // text placeholders, in order
  std::vector<uint32_t> numbers;              // number placeholders, in order
};

// A route's body, written once: a coroutine, which may suspend (blocking-pool
// work, a download, a wait on a job), or a plain function that answers at
// once. Both run inline on the worker that dispatches the request; a plain
// function is simply called where a coroutine would be awaited.
using AsyncRouteHandler = runtime::Task<RouteResult> (*)(const RouteCall&);
using SyncRouteHandler = RouteResult (*)(const RouteCall&);

struct RouteHandler {
  constexpr RouteHandler(AsyncRouteHandler f) : async(f) {}
  constexpr RouteHandler(SyncRouteHandler f) : sync(f) {}
  AsyncRouteHandler async = nullptr;  // exactly one of the two is set
  SyncRouteHandler sync = nullptr;
};

struct Route {
  std::string_view method;   // "GET" or "POST"
  std::string_view pattern;  // "/api/..." with placeholders
  RouteHandler handler;
};

// The route table (route_table.cpp).
std::span<const Route> route_table();

// A route table prepared for matching: routes grouped by method, segment
// count and the length of their second segment. Built once; read-only
// afterwards, so one index serves any number of requests at once.
class RouteIndex {
 public:
  explicit RouteIndex(std::span<const Route> routes);
  ~RouteIndex();
  RouteIndex(const RouteIndex&) = delete;
  RouteIndex& operator=(const RouteIndex&) = delete;

  // Parses, matches and runs one request against this table.
  runtime::Task<RouteResult> dispatch(Shared state, std::string method, std::string path,
                                      std::optional<nlohmann::json> body) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// One request against the program's route table.
runtime::Task<RouteResult> dispatch(Shared state, std::string method, std::string path,
                                    std::optional<nlohmann::json> body);

// The parsing steps, on their own.
QueryMap parse_query(std::string_view query);
std::vector<std::string_view> split_segments(std::string_view route_path);
// Percent escapes decoded (and "+" as a space when asked), read as UTF-8
// with invalid sequences replaced.
std::string percent_decode(std::string_view text, bool plus_is_space);
// An unsigned 32-bit decimal path segment: an optional "+" and digits.
Result<uint32_t> parse_u32_segment(std::string_view segment);

}  // namespace server
