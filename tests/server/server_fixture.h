// Shared pieces of the server tests: a main database in a fresh folder with
// its manager, a runtime, the shared state built over them, and requests
// sent through the router the way the page sends them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "server/app_state.h"
#include "server/db_manager.h"
#include "server/router.h"
#include "store/test_support.h"
#include "support/eventually.h"
#include "support/files.h"

namespace server::testing {

using nlohmann::json;
using namespace std::chrono_literals;

using test_support::eventually;
using test_support::kBusyRoom;
using test_support::kPatience;
using test_support::read_file;
using test_support::write_file;

// A folder with a main database "chess.zelk" (collections in
// "chess.collections", books in "chess.books").
struct Folder {
  store::testing::TempDir dir;
  std::filesystem::path root = dir.file("");
  std::filesystem::path main = root / "chess.zelk";
  std::filesystem::path collections = root / "chess.collections";
  std::filesystem::path books = root / "chess.books";

  DbManager open() const {
    auto m = DbManager::open_main(main, collections);
    if (!m) throw std::runtime_error("open_main: " + m.error());
    return *std::move(m);
  }
};

// The state over a freshly opened manager, with requests through dispatch.
struct StateFixture : Folder {
  runtime::Runtime rt;
  Shared state = make_app_state(open(), engine::EngineState{{}, root / "engines.json", std::nullopt},
                                root / "chess.nets", rt.executor());

  ~StateFixture() {
    // Jobs hold the state; they end before the runtime goes.
    EXPECT_TRUE(state->jobs.wait_idle(kPatience));
  }

  // The body goes as text and is read back, as the page's requests arrive
  // (a number written in a test then reads as the reader gives it).
  RouteResult call(const std::string& method, const std::string& path, std::optional<json> body = std::nullopt) {
    if (body) body = json::parse(body->dump());
    return rt.block_on(dispatch(state, method, path, std::move(body)));
  }
  // The answer of a request that must succeed.
  json ok(const std::string& method, const std::string& path, std::optional<json> body = std::nullopt) {
    auto r = call(method, path, std::move(body));
    EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << (r ? "" : r.error());
    return r ? r->value() : json();
  }
  // The failure text of a request that must fail.
  std::string failure(const std::string& method, const std::string& path, std::optional<json> body = std::nullopt) {
    auto r = call(method, path, std::move(body));
    EXPECT_FALSE(r.has_value()) << method << " " << path << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
};

}  // namespace server::testing
