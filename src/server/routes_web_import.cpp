// The imports from the web: a PGN address and a Chess.com player's
// archives. Both take the `import` slot, report a download phase and end in
// the PGN import job; the page follows them through the import progress
// and cancel routes.
#include <nlohmann/json.hpp>

#include "server/fields.h"
#include "server/import_start.h"
#include "server/routes.h"
#include "server/web_import.h"

namespace server::routes {

namespace {

// `db` and `create` ("1" only) of an import request.
ImportDestination destination_of(const RouteCall& call) {
  return {optional_body_str(call.body, "db"), body_create_str(call.body) == "1"};
}

runtime::Task<RouteResult> start(const RouteCall& call, Result<ImportSource> source) {
  auto starting = start_import(call.state, std::move(source), destination_of(call));
  auto started = co_await std::move(starting);
  if (!started) co_return base::fail(std::move(started).error());
  co_return *std::move(started);
}

}  // namespace

// The request's checks are answered only once the slot is won
// (import_start.h).
runtime::Task<RouteResult> import_url(const RouteCall& call) {
  Result<ImportSource> source = [&call]() -> Result<ImportSource> {
    std::string url = TRY(required_body_str(call.body, "url"));
    if (!is_http_url(url)) return base::fail(std::string("ongeldige URL"));
    return PgnAddress{std::move(url)};
  }();
  auto starting = start(call, std::move(source));
  co_return co_await std::move(starting);
}

runtime::Task<RouteResult> import_chesscom(const RouteCall& call) {
  Result<ImportSource> source = [&call]() -> Result<ImportSource> {
    std::string username = TRY(required_body_str(call.body, "username"));
    if (username.empty()) return base::fail(std::string("gebruikersnaam mag niet leeg zijn"));
    return ChesscomArchives{std::move(username), body_u64_or(call.body, "months", 0)};
  }();
  auto starting = start(call, std::move(source));
  co_return co_await std::move(starting);
}

}  // namespace server::routes
