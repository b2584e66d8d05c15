// marolin-tool list / explore / search / reclassify: the game list, the
// opening explorer and the position search of a game database, printed as
// the JSON the page receives, and an opening reclassification pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/unicode.h"
#include "command.h"
#include "database.h"
#include "progress.h"
#include "core/query.h"
#include "core/search_result.h"
#include "store/db.h"
#include "store/explorer.h"
#include "store/game_list.h"
#include "store/position_search.h"
#include "store/reclassify.h"

namespace {

// Answers list, explore and search requests against a stored game database and reclassifies its
// openings, printing indented JSON on standard output. Registrations bind options to shared
// arguments; a callback, run once parsing has filled them, opens the database and calls the store.
// explore and search share FilterArgs, whose single filter is first resolved to a set of game ids
// that then narrows the position lookup. list builds its query itself, and reclassify is the one
// command here that does not open the database read-only. Errors from the store or from reading a
// query go through fail.
constexpr size_t kMaxPage = 200;

// Returns void so that a callback can report and leave in one statement, return fail(...). The
// process does not end here: the code 1 is only recorded in tool::exit_code().
void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  tool::exit_code() = 1;
}

// Repairs invalid UTF-8 before trimming, so that base::trim works on valid text. An option holding
// only blanks comes out empty, which query() treats as not given.
std::string trimmed(const std::string& s) {
  std::string valid = base::is_valid_utf8(s) ? s : base::utf8_lossy(s);
  return std::string(base::trim(valid));
}

// The explorer's and search's game filter fields; the first present one
// wins, as on the page.
struct FilterArgs {
  std::string player, white, black, eco, opening;
  // 0 stands for no rating filter, so --min-elo 0 is the same as leaving the option out.
  uint16_t min_elo = 0;

  // The options are bound to this object's own fields, so it must keep its address until parsing
  // is done. explore and search ensure that by holding it inside a shared_ptr.
  void add_to(CLI::App* sub) {
    sub->add_option("--player", player, "Games of a player (name prefix)");
    sub->add_option("--white", white, "White's name prefix");
    sub->add_option("--black", black, "Black's name prefix");
    sub->add_option("--eco", eco, "ECO code prefix");
    sub->add_option("--opening", opening, "Text in the opening's name");
    sub->add_option("--min-elo", min_elo, "Minimum game rating");
  }

  // Tests the fields in a fixed order: player, white or black, opening, eco, min_elo. Later ones
  // are dropped, not combined: --player x with --min-elo 2500 filters on the player alone. nullopt
  // means that no filter was asked for.
  std::optional<store::GamesQuery> query() const {
    using Q = store::GamesQuery;
    std::string p = trimmed(player), w = trimmed(white), b = trimmed(black), o = trimmed(opening), e = trimmed(eco);
    if (!p.empty()) return Q{Q::Player{p}};
    if (!w.empty() || !b.empty()) {
      // One name is enough; the side left out is passed as nullopt rather than as an empty prefix.
      return Q{Q::WhiteBlack{w.empty() ? std::nullopt : std::optional(w), b.empty() ? std::nullopt : std::optional(b)}};
    }
    if (!o.empty()) return Q{Q::Opening{o}};
    // Upper-cased here, so b90 and B90 give the same filter, whereas list passes its --eco on as
    // typed.
    if (!e.empty()) return Q{Q::Eco{base::to_upper(e)}};
    if (min_elo > 0) return Q{Q::TopRated{min_elo}};
    return std::nullopt;
  }
};

// The explorer answer: rows with shares and result percentages.
nlohmann::json explore_json(const std::vector<store::MoveStat>& rows) {
  // Shares are taken of the games in these rows, results of the row's own games. With counts 30
  // and 10 the total is 40 and the shares are 75 and 25; 12 White wins in the first row give 12 /
  // 30, so 40 percent.
  uint32_t total = 0;
  for (const auto& r : rows) total += r.count;
  nlohmann::json moves = nlohmann::json::array();
  for (const auto& r : rows) {
    auto pct = [](uint32_t part, uint32_t whole) { return whole == 0 ? 0.0 : double(part) / double(whole) * 100.0; };
    moves.push_back({{"san", r.san},
                     {"uci", r.uci},
                     {"fen", r.fen},
                     {"count", r.count},
                     {"share", pct(r.count, total)},
                     {"white", pct(r.white, r.count)},
                     {"draw", pct(r.draw, r.count)},
                     {"black", pct(r.black, r.count)},
                     {"rating", r.avg_rating},
                     {"white_rating", r.avg_white_rating},
                     {"black_rating", r.avg_black_rating}});
  }
  return {{"total", total}, {"moves", moves}};
}

struct ListArgs {
  std::string db;
  bool recent = false, by_id = false;
  // Optional, so that --top-rated 0 still selects the rated list instead of counting as absent.
  std::optional<uint16_t> top_rated;
  std::string player, white, black, eco, opening;
  size_t offset = 0, limit = 50;
};

tool::Registration list_reg("list", [](CLI::App& app) {
  // Shared with the callback, which runs after this registration function has returned; the
  // options write straight into these fields.
  auto a = std::make_shared<ListArgs>();
  CLI::App* sub = app.add_subcommand("list", "One page of the game list as JSON");
  sub->add_option("db", a->db, "Database file")->required();
  auto* recent = sub->add_flag("--recent", a->recent, "Newest games first (the default)");
  auto* top = sub->add_option("--top-rated", a->top_rated, "Best-rated games from this rating on");
  auto* player = sub->add_option("--player", a->player, "Games of a player (name prefix)");
  auto* white = sub->add_option("--white", a->white, "White's name prefix");
  auto* black = sub->add_option("--black", a->black, "Black's name prefix");
  auto* eco = sub->add_option("--eco", a->eco, "ECO code prefix (case-sensitive)");
  auto* opening = sub->add_option("--opening", a->opening, "Text in the opening (a leading ECO code walks the ECO index)");
  auto* by_id = sub->add_flag("--by-id", a->by_id, "All games in id order");
  // white and black are missing from the outer list so that they can be combined with each other,
  // while every other selector excludes both. The x != y test is needed because CLI11 throws when
  // an option excludes itself.
  for (auto* x : {recent, top, player, eco, opening, by_id}) {
    for (auto* y : {recent, top, player, white, black, eco, opening, by_id}) {
      if (x != y) x->excludes(y);
    }
  }
  sub->add_option("--offset", a->offset, "Entries to skip");
  sub->add_option("--limit", a->limit, "Page size (at most 200)");
  sub->callback([a] {
    using Q = store::GamesQuery;
    // Recent is the starting value, so --recent needs no branch below; giving the flag only rules
    // out the other selectors.
    Q query{Q::Recent{}};
    if (a->top_rated) {
      query = Q{Q::TopRated{*a->top_rated}};
    } else if (!a->player.empty()) {
      query = Q{Q::Player{a->player}};
    } else if (!a->white.empty() || !a->black.empty()) {
      query = Q{Q::WhiteBlack{a->white.empty() ? std::nullopt : std::optional(a->white),
                              a->black.empty() ? std::nullopt : std::optional(a->black)}};
    } else if (!a->eco.empty()) {
      query = Q{Q::Eco{a->eco}};
    } else if (!a->opening.empty()) {
      query = Q{Q::Opening{a->opening}};
    } else if (a->by_id) {
      query = Q{Q::ByIdAsc{}};
    }
    auto db = tool::open_database(a->db, tool::OpenMode::ReadOnly);
    if (!db) return;
    // A larger --limit is cut without a message: 500 gives a page of at most 200 entries.
    auto page = store::list_games(*db, query, a->offset, std::min(a->limit, kMaxPage));
    if (!page) return fail(page.error().to_string());
    nlohmann::json games = nlohmann::json::array();
    for (const auto& item : *page) games.push_back({{"id", item.id}, {"meta", core::to_json(item.meta)}});
    std::printf("%s\n", nlohmann::json{{"games", games}}.dump(2).c_str());
  });
});

struct ExploreArgs {
  std::string db, fen;
  FilterArgs filter;
};

tool::Registration explore_reg("explore", [](CLI::App& app) {
  auto a = std::make_shared<ExploreArgs>();
  CLI::App* sub = app.add_subcommand("explore", "Opening explorer rows of a position as JSON");
  sub->add_option("db", a->db, "Database file")->required();
  sub->add_option("fen", a->fen, "Position in FEN, or startpos")->required();
  a->filter.add_to(sub);
  sub->callback([a] {
    auto db = tool::open_database(a->db, tool::OpenMode::ReadOnly);
    if (!db) return;
    const std::string fen = tool::fen_argument(a->fen);
    // Starts as an empty success because the branches below assign the real answer, and both then
    // share one error check.
    store::Result<std::vector<store::MoveStat>> rows = std::vector<store::MoveStat>();
    if (auto query = a->filter.query()) {
      // The filter is resolved to game ids first. A filter that matches nothing still takes this
      // path with an empty set, and does not fall back to the unfiltered explorer.
      auto ids = store::game_ids_for_filter(*db, *query);
      if (!ids) return fail(ids.error().to_string());
      rows = store::explore_filtered(*db, fen, &*ids);
    } else {
      rows = store::explore(*db, fen);
    }
    if (!rows) return fail(rows.error().to_string());
    std::printf("%s\n", explore_json(*rows).dump(2).c_str());
  });
});

struct SearchArgs {
  std::string db, query;
  size_t offset = 0, limit = 50;
  bool by_rating = false;
  FilterArgs filter;
};

tool::Registration search_reg("search", [](CLI::App& app) {
  auto a = std::make_shared<SearchArgs>();
  CLI::App* sub = app.add_subcommand("search", "Position search with a query in JSON; hits as JSON");
  sub->add_option("db", a->db, "Database file")->required();
  sub->add_option("query", a->query, "Query JSON, e.g. '{\"kind\":\"exact_position\",\"fen\":\"...\"}'")->required();
  sub->add_option("--offset", a->offset, "Games to skip");
  sub->add_option("--limit", a->limit, "Page size (at most 200)");
  sub->add_flag("--by-rating", a->by_rating, "Highest-rated games first");
  a->filter.add_to(sub);
  sub->callback([a] {
    // The query is read and checked before the database is opened, so a malformed query is
    // reported whatever the state of the database file.
    auto parsed = base::read_json(a->query);
    if (!parsed) {
      // Excessive nesting keeps the reader's own text, since calling such input "not JSON" would
      // mislead.
      if (parsed.error().kind == base::JsonError::Kind::too_deep) return fail("query error: " + parsed.error().text);
      return fail("query error: the query is not JSON");
    }
    auto query = core::read_query(*parsed);
    if (!query) return fail("query error: " + query.error());
    auto db = tool::open_database(a->db, tool::OpenMode::ReadOnly);
    if (!db) return;
    // Declared outside the if because the search below takes a pointer to the set. No filter
    // becomes nullptr, which differs from a pointer to an empty set.
    std::optional<store::GameIdSet> ids;
    if (auto filter = a->filter.query()) {
      auto found = store::game_ids_for_filter(*db, *filter);
      if (!found) return fail(found.error().to_string());
      ids = std::move(*found);
    }
    auto result = store::query_filtered_sorted(*db, *query, ids ? &*ids : nullptr, a->offset,
                                               std::min(a->limit, kMaxPage), a->by_rating);
    if (!result) return fail(result.error().to_string());
    std::printf("%s\n", core::to_json(*result).dump(2).c_str());
  });
});

tool::Registration reclassify_reg("reclassify", [](CLI::App& app) {
  auto path = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand("reclassify", "Name every game's opening from its moves; rebuild the ECO index");
  sub->add_option("db", *path, "Database file")->required();
  sub->callback([path] {
    // Existing rather than ReadOnly, since this pass writes openings and the ECO index back.
    auto db = tool::open_database(*path, tool::OpenMode::Existing);
    if (!db) return;
    tool::Progress progress;
    bool started = false;
    auto result = store::reclassify_openings(*db, [&](uint64_t done, uint64_t total) {
      // The stage starts at the first call because the total is not known before then; started
      // keeps later calls from starting it again.
      if (!started) progress.stage("reclassify", total, "games");
      started = true;
      progress.update(done);
      // Always asks the pass to go on; this command has no cancel of its own.
      return true;
    });
    // Brings the count to the total whatever the last callback reported. A cancelled run keeps the
    // count it really reached.
    if (result && !result->cancelled) progress.update(result->total);
    // Ends the progress display before either the error or the JSON is printed, on success and
    // failure alike.
    progress.finish();
    if (!result) return fail(result.error().to_string());
    nlohmann::json j = {{"classified", result->classified}, {"total", result->total}, {"cancelled", result->cancelled}};
    std::printf("%s\n", j.dump(2).c_str());
  });
});

}  // namespace
