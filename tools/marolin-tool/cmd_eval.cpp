// marolin-tool eval <FEN|startpos> [--depth N]: the built-in evaluator's breakdown of
// a position as JSON, with the searched line when a depth is given.
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "command.h"
#include "eval/breakdown_json.h"

namespace {

struct EvalArgs {
  std::string fen;
  uint32_t depth = 0;
};

tool::Registration reg("eval", [](CLI::App& app) {
  auto args = std::make_shared<EvalArgs>();
  CLI::App* sub = app.add_subcommand("eval", "Evaluate a position term by term (built-in evaluator)");
  sub->add_option("fen", args->fen, "Position in FEN, or startpos")->required();
  sub->add_option("--depth", args->depth, "Search depth before the breakdown (0: none)");
  sub->callback([args] {
    auto j = eval::eval_breakdown_json(tool::fen_argument(args->fen), args->depth);
    if (!j) {
      std::fprintf(stderr, "%s\n", j.error().text().c_str());
      tool::exit_code() = 1;
      return;
    }
    std::printf("%s\n", j->dump(2).c_str());
  });
});

}  // namespace
