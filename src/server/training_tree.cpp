// The training tree, built depth-first: a row's whole subtree before the
// next row.
#include "server/training_tree.h"

#include <cctype>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/explorer.h"

namespace server {

using nlohmann::json;

namespace {

// The player is to move when the FEN's second field ("w" when it has fewer
// than two) names the tree's colour.
bool player_to_move(std::string_view fen, bool as_white) {
  std::string_view side = "w";
  std::size_t field = 0;
  std::size_t i = 0;
  while (i < fen.size()) {
    while (i < fen.size() && std::isspace(static_cast<unsigned char>(fen[i]))) ++i;
    if (i == fen.size()) break;
    const std::size_t start = i;
    while (i < fen.size() && !std::isspace(static_cast<unsigned char>(fen[i]))) ++i;
    if (++field == 2) {
      side = fen.substr(start, i - start);
      break;
    }
  }
  return (side == "w") == as_white;
}

// Builds the trees of one request. Reference answers are kept by position
// for the builder's life: the White and the Black tree meet the same
// positions (the start position first of all), and a reference explorer
// call near the root reads a large part of the reference database.
class TrainingTreeBuilder {
 public:
  TrainingTreeBuilder(const store::Db& user, const store::Db* reference, std::string_view username,
                      uint32_t min_count)
      : user_(user), reference_(reference), username_(username), min_count_(min_count) {}

  json build(const std::string& fen, bool as_white, uint8_t depth);

 private:
  // The reference rows of a position; null without a reference or when
  // its explorer call failed.
  const std::vector<store::MoveStat>* reference_rows(const std::string& fen);

  const store::Db& user_;
  const store::Db* reference_;
  std::string_view username_;
  uint32_t min_count_;
  std::unordered_map<std::string, std::optional<std::vector<store::MoveStat>>> reference_cache_;
};

const std::vector<store::MoveStat>* TrainingTreeBuilder::reference_rows(const std::string& fen) {
  if (!reference_) return nullptr;
  auto it = reference_cache_.find(fen);
  if (it == reference_cache_.end()) {
    auto rows = store::explore(*reference_, fen);
    it = reference_cache_.emplace(fen, rows ? std::optional(*std::move(rows)) : std::nullopt).first;
  }
  return it->second ? &*it->second : nullptr;
}

json TrainingTreeBuilder::build(const std::string& fen, bool as_white, uint8_t depth) {
  json nodes = json::array();
  if (depth == 0) return nodes;
  auto rows = store::explore_as(user_, fen, username_, as_white);
  if (!rows) return nodes;
  bool any = false;
  for (const store::MoveStat& row : *rows) any = any || row.count >= min_count_;
  if (!any) return nodes;

  const std::vector<store::MoveStat>* reference = reference_rows(fen);
  uint32_t reference_total = 0;
  if (reference) {
    for (const store::MoveStat& r : *reference) reference_total += r.count;
  }
  const bool is_user = player_to_move(fen, as_white);
  for (const store::MoveStat& row : *rows) {
    if (row.count < min_count_) continue;
    json rank = nullptr;
    json share = nullptr;
    if (reference) {
      for (std::size_t i = 0; i < reference->size(); ++i) {
        if ((*reference)[i].uci != row.uci) continue;
        rank = i + 1;
        share = reference_total == 0
                    ? 0.0
                    : static_cast<double>((*reference)[i].count) / static_cast<double>(reference_total) * 100.0;
        break;
      }
    }
    json children = build(row.fen, as_white, static_cast<uint8_t>(depth - 1));
    nodes.push_back(json{{"san", row.san},
                         {"uci", row.uci},
                         {"fen", row.fen},
                         {"count", row.count},
                         {"white", row.white},
                         {"draw", row.draw},
                         {"black", row.black},
                         {"is_user", is_user},
                         {"ref_rank", std::move(rank)},
                         {"ref_share", std::move(share)},
                         {"children", std::move(children)}});
  }
  return nodes;
}

}  // namespace

json build_training_tree(const store::Db& user, const store::Db* reference, std::string_view fen,
                         std::string_view username, bool as_white, uint8_t depth, uint32_t min_count) {
  TrainingTreeBuilder builder(user, reference, username, min_count);
  return builder.build(std::string(fen), as_white, depth);
}

json training_tree_answer(const store::Db& user, const store::Db* reference, std::string_view fen,
                          std::string_view username, uint8_t depth, uint32_t min_count) {
  TrainingTreeBuilder builder(user, reference, username, min_count);
  const std::string start(fen);
  json white = builder.build(start, true, depth);
  json black = builder.build(start, false, depth);
  return json{{"white", {{"fen", start}, {"children", std::move(white)}}},
              {"black", {{"fen", start}, {"children", std::move(black)}}}};
}

}  // namespace server
