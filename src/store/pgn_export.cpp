#include "store/pgn_export.h"

#include <string>

#include "core/fen_services.h"
#include "core/resolved_tree.h"
#include "pgn/writer.h"

namespace store {

Result<void> export_pgn(const Db& db, const std::function<bool(std::string_view game)>& out) {
  bool first = true;
  return db.for_each_game([&](uint32_t id, const core::GameMeta& meta, std::span<const uint8_t> moves) -> Result<bool> {
    const std::optional<core::GameTree> tree = TRY(db.game_tree(id));
    core::ResolvedTree resolved;
    if (tree) {
      resolved = core::resolve_tree(*tree);
    } else {
      for (auto& [san, fen] : core::game_line(moves)) resolved.root.push_back(core::ResolvedNode{std::move(san), std::move(fen), {}, {}, {}});
    }
    std::string text = first ? std::string() : std::string("\n");
    first = false;
    text += pgn::write_game(meta, resolved);
    return out(text);
  });
}

}  // namespace store
