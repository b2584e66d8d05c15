// Shared pieces of the puzzle server tests: the state fixture with puzzle
// files written in the public CSV layout (the store tests' rows) and
// imported through the import command, the way the page starts it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/puzzle_import.h"
#include "server_fixture.h"
#include "store/puzzle_support.h"

namespace server::testing {

struct PuzzleFixture : StateFixture {
  // The file's path after writing `bytes` to it in the test's folder.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    store::testing::write_file(path, bytes);
    return path;
  }

  Result<json> start(const std::string& path) { return rt.block_on(start_puzzle_import(state, path)); }

  // Imports the file through the command and waits for the job; the
  // progress answer at its end.
  json import(const std::string& path) {
    auto started = start(path);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    EXPECT_TRUE(state->jobs.wait_idle(kPatience));
    return ok("GET", "/api/import-puzzles/progress");
  }
};

inline const json kIdlePuzzleProgress =
    json::parse(R"({"done":false,"error":null,"parsed":0,"result":null,"running":false,"total":0})");

}  // namespace server::testing
