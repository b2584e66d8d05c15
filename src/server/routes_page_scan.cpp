// The reference-collection page scan: the collections a public web page
// lists, fetched and scanned anew on every request.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/page_scan.h"
#include "server/routes.h"

namespace server::routes {

using nlohmann::json;

runtime::Task<RouteResult> lumbra_scan_page(const RouteCall& call) {
  auto it = call.query.find("url");
  std::optional<std::string> url;
  if (it != call.query.end()) url = it->second;
  // The client is blocking: the request waits on the blocking pool.
  auto scan = [client = call.state->http, url = std::move(url)] {
    return lumbra_scan(client, url ? &*url : nullptr);
  };
  auto answer = co_await runtime::run_blocking(std::move(scan));
  if (!answer) co_return base::fail(std::move(answer).error());
  co_return json(*answer);
}

}  // namespace server::routes
