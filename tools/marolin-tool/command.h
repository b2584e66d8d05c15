// Sub-command registry of marolin-tool. Each cmd_*.cpp file registers its
// sub-commands with a static Registration, so adding a command never touches
// main.cpp:
//
//   static tool::Registration reg("perft", [](CLI::App& app) { ... });
//
// The set-up function adds the sub-command to `app` and gives it a callback.
// A callback that fails sets the exit code through tool::exit_code().
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tool {

using Setup = std::function<void(CLI::App&)>;

struct Registration {
  Registration(std::string name, Setup setup);
};

// Registered set-ups, sorted by name so `--help` lists them in order.
std::vector<std::pair<std::string, Setup>>& registry();

// Exit code of the run; sub-commands set it to 1 on failure.
int& exit_code();

// A position argument: "startpos" stands for the start position's FEN, any
// other text is taken as FEN.
std::string fen_argument(const std::string& text);

}  // namespace tool
