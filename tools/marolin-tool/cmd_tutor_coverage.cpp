// marolin-tool tutor-coverage --db FILE [--kern c-g] [--json OUT]: how much
// of a game database the built-in structure catalogue recognises, written as
// the coverage report the admin page loads (to OUT, or to standard output),
// with a short summary of the largest gaps on standard error. The database
// is only read (a read-only open: not one byte of it changes); run it while
// the application is closed: the database file is locked while it is open.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "database.h"
#include "store/db.h"
#include "tutor/tutor.h"

namespace {

struct CoverageArgs {
  std::string db;
  std::string kern = "c-g";
  std::string json;
  uint32_t van = 1, tot = 40, stap = 1;
  uint32_t limit = 0;
};

void summary(const nlohmann::ordered_json& r) {
  const auto& t = r["totaal"];
  fmt::print(stderr, "{} partijen, {} gedekt ({:.1f}%)\n", t["partijen"].get<uint32_t>(), t["gedekt"].get<uint32_t>(),
             t["pct"].get<double>());
  std::vector<std::pair<uint32_t, std::string>> gaten;
  for (const auto& e : r["per_eco"])
    gaten.emplace_back(e["partijen"].get<uint32_t>() - e["gedekt"].get<uint32_t>(), e["eco"].get<std::string>());
  std::stable_sort(gaten.begin(), gaten.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  fmt::print(stderr, "grootste gaten per ECO:");
  for (std::size_t i = 0; i < gaten.size() && i < 10; ++i) fmt::print(stderr, " {}({})", gaten[i].second, gaten[i].first);
  fmt::print(stderr, "\ngrootste onherkende skeletten:\n");
  const auto& sk = r["onherkende_skeletten"];
  for (std::size_t i = 0; i < sk.size() && i < 10; ++i)
    fmt::print(stderr, "  {}× wit {} · zwart {} (bv. {})\n", sk[i]["partijen"].get<uint32_t>(),
               sk[i]["wit_kern"].get<std::string>(), sk[i]["zwart_kern"].get<std::string>(),
               sk[i]["voorbeeld_eco"].get<std::string>());
}

int run(const CoverageArgs& a) {
  const auto kern = tutor::lees_kern(a.kern);
  if (!kern) {
    fmt::print(stderr, "--kern {}: expected a file range such as c-g\n", a.kern);
    return 1;
  }
  auto db = tool::open_database(a.db, tool::OpenMode::ReadOnly);
  if (!db) return 1;
  const tutor::Catalogus catalogus = tutor::Catalogus::from_texts(tutor::EMBEDDED);
  tutor::DekkingOpties opties;
  opties.van = a.van;
  opties.tot = a.tot;
  opties.stap = a.stap;
  opties.kern_van = kern->first;
  opties.kern_tot = kern->second;
  tutor::DekkingTelling telling(catalogus, opties);
  uint32_t gelezen = 0;
  auto walked = db->for_each_game([&](uint32_t, const core::GameMeta& meta, std::span<const uint8_t> moves) -> store::Result<bool> {
    if (a.limit != 0 && gelezen >= a.limit) return false;
    ++gelezen;
    telling.partij(meta.eco, moves);
    return true;
  });
  if (!walked) {
    fmt::print(stderr, "{}: {}\n", a.db, walked.error().to_string());
    return 1;
  }
  const nlohmann::ordered_json rapport = telling.rapport();
  const std::string tekst = rapport.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  if (a.json.empty()) {
    std::fwrite(tekst.data(), 1, tekst.size(), stdout);
  } else {
    // Written beside the target first, so an interrupted run leaves no half
    // report; a failed run leaves neither.
    const std::string tmp = a.json + ".tmp";
    std::error_code ec;
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << tekst;
      if (!out.flush()) {
        fmt::print(stderr, "{}: cannot write\n", tmp);
        std::filesystem::remove(tmp, ec);
        return 1;
      }
    }
    std::filesystem::rename(tmp, a.json, ec);
    if (ec) {
      fmt::print(stderr, "{}: {}\n", a.json, ec.message());
      std::filesystem::remove(tmp, ec);
      return 1;
    }
  }
  summary(rapport);
  return 0;
}

tool::Registration reg("tutor-coverage", [](CLI::App& app) {
  auto args = std::make_shared<CoverageArgs>();
  auto* cmd = app.add_subcommand("tutor-coverage", "Coverage of a game database by the structure catalogue, as JSON");
  cmd->add_option("--db", args->db, "Game database file")->required();
  cmd->add_option("--kern", args->kern, "Files of the pawn core of unrecognised skeletons (default c-g)");
  cmd->add_option("--json", args->json, "Write the report here (default: standard output)");
  cmd->add_option("--van", args->van, "First sampled ply (default 1)");
  cmd->add_option("--tot", args->tot, "Last sampled ply (default 40)");
  cmd->add_option("--stap", args->stap, "Sampling step in plies (default 1)");
  cmd->add_option("--limit", args->limit, "Read at most this many games (0: all)");
  cmd->callback([args] {
    if (run(*args) != 0) tool::exit_code() = 1;
  });
});

}  // namespace
