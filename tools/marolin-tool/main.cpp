// marolin-tool: the project's command-line check and benchmark tool.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "command.h"
#include "rules/fen.h"

namespace tool {

// The static Registration objects of other source files call this before main, in an unspecified
// order across files; a local static is built on first use, so the list exists whichever comes
// first.
std::vector<std::pair<std::string, Setup>>& registry() {
  static std::vector<std::pair<std::string, Setup>> r;
  return r;
}

Registration::Registration(std::string name, Setup setup) {
  registry().emplace_back(std::move(name), std::move(setup));
}

int& exit_code() {
  static int code = 0;
  return code;
}

std::string fen_argument(const std::string& text) {
  return text == "startpos" ? std::string(rules::kStartFen) : text;
}

}  // namespace tool

int main(int argc, char** argv) {
  CLI::App app{"marolin-tool: checks and benchmarks for Brevant"};
  app.require_subcommand(1);
  auto& reg = tool::registry();
  // Must precede the set-ups, as they add their sub-commands in this order.
  std::sort(reg.begin(), reg.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [name, setup] : reg) setup(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A --help request also arrives here as a ParseError; exit() prints the help and returns 0.
    return app.exit(e);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "marolin-tool: %s\n", e.what());
    return 2;
  }
  // Callbacks run inside parse(), so their failures are known only now.
  return tool::exit_code();
}
