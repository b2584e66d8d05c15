// The server's sacrifice tests: the state over a main database holding the
// store tests' games with known offers, the scan run through its routes,
// and the stored candidates read back.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_fixture.h"
#include "store/sacrifice_fixture.h"
#include "support/db_internals.h"

namespace server::testing {

using Keys = std::vector<std::pair<uint32_t, uint16_t>>;

struct SacrificeState : StateFixture {
  SacrificeState() {
    store::testing::import_text(*state->db(), store::testing::to_pgn(store::testing::offer_games()));
  }

  const auto& store() { return store::DbInternals::store(*state->db()); }
  Keys stored() { return store::testing::stored_keys(store()); }

  // Starts a scan with the query (empty, or "?" and its keys), waits for
  // the job and answers its progress.
  json scan(const std::string& query = "") {
    EXPECT_EQ(ok("POST", "/api/sacrifices/scan" + query), json({{"started", true}}));
    EXPECT_TRUE(state->jobs.wait_idle(kPatience));
    return ok("GET", "/api/sacrifices/scan/progress");
  }

  // Waits until `ready` holds; false when it never did.
  template <class Pred>
  static bool wait_until(Pred ready) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

}  // namespace server::testing
