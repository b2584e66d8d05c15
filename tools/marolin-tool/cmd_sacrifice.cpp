// marolin-tool sac-scan / sac-list: the sacrifice finder from the command
// line. Both take the routes' query keys as key=value arguments, read
// exactly as the routes read them (no URL decoding: the shell's quoting
// carries blanks and "|"):
//   marolin-tool sac-scan games.zelk mode=per_piece piece=q
//   marolin-tool sac-list games.zelk verdict=pending "trade=T x L|P" limit=20
// sac-scan stores its candidates in the database, as the scan job does;
// sac-list only reads it (a read-only open: not one byte changes).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "database.h"
#include "server/sacrifice_json.h"
#include "server/sacrifice_query.h"
#include "store/db.h"
#include "store/sacrifice_list.h"
#include "store/sacrifice_scan.h"

namespace {

void fail(const std::string& text) {
  fmt::print(stderr, "{}\n", text);
  tool::exit_code() = 1;
}

// key=value arguments into the routes' query values; false after
// reporting an argument without "=".
bool read_keys(const std::vector<std::string>& args, server::QueryMap& out) {
  for (const std::string& arg : args) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      fail(fmt::format("'{}' is not key=value", arg));
      return false;
    }
    out[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  return true;
}

struct Args {
  std::string db;
  std::vector<std::string> keys;
};

tool::Registration scan_reg("sac-scan", [](CLI::App& app) {
  auto a = std::make_shared<Args>();
  CLI::App* sub = app.add_subcommand("sac-scan", "Scan the stored games for sacrifices and store the candidates");
  sub->add_option("db", a->db, "Database file")->required();
  sub->add_option("keys", a->keys,
                  "Scan settings as key=value: mode, min_loss_cp, pawn_cp, minor_cp, rook_cp, queen_cp, "
                  "sustain_plies, already_down_cp, append, piece, trade, trade_auto_floor");
  sub->callback([a] {
    server::QueryMap query;
    if (!read_keys(a->keys, query)) return;
    auto db = tool::open_database(a->db, tool::OpenMode::Existing);
    if (!db) return;
    const store::SacScanConfig config = server::sac_scan_config_from_query(query);
    uint64_t games = 0;
    const auto start = std::chrono::steady_clock::now();
    auto found = store::scan_sacrifice_candidates(*db, config, [&](uint64_t visited) {
      games = visited;
      if (visited % 100000 == 0) fmt::print(stderr, "\r{} games", visited);
      return true;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (games >= 100000) fmt::print(stderr, "\n");
    if (!found) return fail(found.error().to_string());
    fmt::print("{} candidates stored from {} games in {:.2f} s ({:.0f} games/s)\n", *found, games, seconds,
               seconds > 0 ? games / seconds : 0.0);
  });
});

tool::Registration list_reg("sac-list", [](CLI::App& app) {
  auto a = std::make_shared<Args>();
  CLI::App* sub = app.add_subcommand("sac-list", "One page of the stored sacrifice candidates as JSON");
  sub->add_option("db", a->db, "Database file")->required();
  sub->add_option("keys", a->keys,
                  "Filter as key=value: verdict, min_rating, opening, piece, kind, square, eval_before_min, "
                  "eval_before_max, swing_min, swing_max, material_min, material_max, tag, tagged_only, trade, "
                  "offset, limit");
  sub->callback([a] {
    server::QueryMap query;
    if (!read_keys(a->keys, query)) return;
    auto filter = server::sac_filter_from_query(query);
    if (!filter) return fail(filter.error());
    auto db = tool::open_database(a->db, tool::OpenMode::ReadOnly);
    if (!db) return;
    auto list = store::list_sacrifices_filtered(*db, *filter);
    if (!list) return fail(list.error().to_string());
    std::printf("%s\n", server::sacrifice_list_json(*list).dump(2).c_str());
  });
});

}  // namespace
