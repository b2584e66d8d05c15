// marolin-tool tutor-check [--dir D] [--whole]: checks the tutor's catalogue
// files (the built-in ones, or the folder D with structures/ and tabiyas/,
// or D's own *.toml files as a user's structure folder), prints which
// tabiyas reach each structure in their first plies and whether each linked
// tabiya reaches its structure, and fails when any check fails. The built-in
// catalogue, and D with --whole, must also match the figures it is bound to.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command.h"
#include "tutor/tutor.h"

namespace {

namespace fs = std::filesystem;

struct Files {
  std::vector<std::pair<std::string, std::string>> owned;  // name, text
  std::vector<tutor::EmbeddedFile> views;
};

// The *.toml files of a folder, sorted by name; a missing folder gives none.
void read_folder(const fs::path& dir, Files& out) {
  std::error_code ec;
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".toml" && e.is_regular_file()) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.owned.emplace_back(p.filename().string(), text.str());
  }
}

void finish(Files& f) {
  for (const auto& [name, text] : f.owned) f.views.push_back({name, text});
}

struct CheckArgs {
  std::string dir;
  bool whole = false;
};

int run_check(const CheckArgs& args) {
  Files structures, tabiyas;
  std::span<const tutor::EmbeddedFile> s = tutor::EMBEDDED, t = tutor::EMBEDDED_TABIYAS;
  bool bound = args.dir.empty() || args.whole;
  if (!args.dir.empty()) {
    const fs::path dir(args.dir);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      fmt::print(stderr, "{}: no such folder\n", args.dir);
      return 1;
    }
    const bool catalog_layout = fs::is_directory(dir / "structures", ec) || fs::is_directory(dir / "tabiyas", ec);
    read_folder(catalog_layout ? dir / "structures" : dir, structures);
    if (catalog_layout) read_folder(dir / "tabiyas", tabiyas);
    finish(structures);
    finish(tabiyas);
    s = structures.views;
    t = tabiyas.views;
  }
  const tutor::InhoudRapport r = tutor::controleer_inhoud(s, t);

  fmt::print("Tabiya's die een structuur bereiken (binnen {} plies):\n", tutor::kBereikPlies);
  for (const auto& [id, hits] : r.bereikt_door) {
    std::string line;
    for (const tutor::Bereik& b : hits) line += fmt::format(" {}@{}{}", b.tabiya, b.ply, b.gespiegeld ? "(gespiegeld)" : "");
    fmt::print("  {}:{}\n", id, hits.empty() ? " —" : line);
  }
  fmt::print("Gekoppelde tabiya's:\n");
  for (const auto& k : r.koppelingen) {
    if (k.bereikt)
      fmt::print("  {} → {}: bereikt bij ply {}{}\n", k.tabiya, k.structuur, k.bereikt->ply, k.bereikt->gespiegeld ? " (gespiegeld)" : "");
    else
      fmt::print("  {} → {}: niet bereikt in de zetten van de tabiya\n", k.tabiya, k.structuur);
  }
  const tutor::Totalen& n = r.totalen;
  fmt::print("Totalen: {} structuren, {} plannen, {} reacties, {} overgangen, {} openingen, {} voorbeeldpartijen; "
             "{} tabiya's in {} bestanden, {} met structuur, {} met vervolgen, {} vervolgen\n",
             n.structuren, n.plannen, n.reacties, n.overgangen, n.openingen, n.partijen, n.tabiyas, n.tabiya_bestanden,
             n.met_structuur, n.met_vervolgen, n.vervolgen);

  std::vector<std::string> problems;
  for (const tutor::Bevinding& b : r.problemen) problems.push_back(fmt::format("{}: {}", b.waar, b.tekst));
  if (bound)
    for (const std::string& a : tutor::afwijkingen_ingebouwd(n)) problems.push_back("catalogus: " + a);
  for (const std::string& p : problems) fmt::print(stderr, "{}\n", p);
  fmt::print("{}\n", problems.empty() ? "tutor-check: in orde" : fmt::format("tutor-check: {} problemen", problems.size()));
  return problems.empty() ? 0 : 1;
}

tool::Registration check_reg("tutor-check", [](CLI::App& app) {
  auto args = std::make_shared<CheckArgs>();
  auto* cmd = app.add_subcommand("tutor-check", "Check the tutor's structure and tabiya files");
  cmd->add_option("--dir", args->dir, "Folder with structures/ and tabiyas/, or a user's structure folder");
  cmd->add_flag("--whole", args->whole, "The folder is a whole catalogue: check the bound figures too");
  cmd->callback([args] {
    if (run_check(*args) != 0) tool::exit_code() = 1;
  });
});

}  // namespace
