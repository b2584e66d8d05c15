#include "store/pgn_export.h"

#include <string>

#include "core/records.h"
#include "core/resolved_tree.h"
#include "pgn/writer.h"
#include "rules/san.h"
#include "store/internal/engine.h"
#include "store/internal/tables.h"
#include "store/records.h"
#include "zelk/zelk.h"

namespace store {
namespace {

// The writer's text handed on whenever it holds a piece. Once `out` has
// said no, nothing more goes out.
class Pieces final : public core::ResolvedVisitor {
 public:
  Pieces(std::string& text, pgn::GameWriter& writer, const std::function<bool(std::string_view)>& out)
      : text_(text), writer_(writer), out_(out) {}

  void prelude(std::string_view text) override {
    writer_.prelude(text);
    spill();
  }
  void move(const core::ResolvedMove& m) override {
    writer_.move(m);
    spill();
  }
  void end_move() override {}
  void variation_start() override {
    writer_.variation_start();
    spill();
  }
  void variation_end() override {
    writer_.variation_end();
    spill();
  }

  // Hands on what is written when it is a piece, or whatever there is with `all`.
  bool spill(bool all = false) {
    if (!going_) text_.clear();
    if (going_ && (all ? !text_.empty() : text_.size() >= kExportPiece)) {
      going_ = out_(text_);
      text_.clear();
    }
    return going_;
  }

 private:
  std::string& text_;
  pgn::GameWriter& writer_;
  const std::function<bool(std::string_view)>& out_;
  bool going_ = true;
};

// The main line of a game without a tree, from its move-index bytes.
void write_moves(std::span<const uint8_t> moves, core::ResolvedVisitor& out) {
  rules::Chess pos;
  rules::MoveList legal;
  int ply = 1;
  for (uint8_t b : moves) {
    pos.legal_moves(legal);
    if (b >= legal.size()) break;
    const rules::Chess before = pos;
    pos.play_unchecked(legal[b]);
    out.move(core::ResolvedMove{ply++, 0, before, pos, &legal[b], {}, std::nullopt});
    out.end_move();
  }
}

}  // namespace

Result<void> export_pgn(const Db& db, const std::function<bool(std::string_view text)>& out) {
  // One snapshot for the whole export: a game's header and its tree are
  // read together, so a game replaced or deleted meanwhile goes out as it
  // stood, never as a header without its tree.
  auto txn = TRY(engine_of(db).begin_read());
  auto games = TRY(txn.open_table(tables::kGames));
  auto trees = TRY(txn.open_table(tables::kGameTree));
  auto range = TRY(games.iter());
  bool first = true;
  std::string text;
  while (auto item = TRY(range.next())) {
    const uint32_t id = TRY(item->first.value());
    const GameRecord record = TRY(decode_game_record(TRY(item->second.value())));
    if (!first) text += '\n';
    first = false;
    pgn::GameWriter writer(text, record.meta);
    Pieces pieces(text, writer, out);
    if (auto tree = TRY(trees.get(id))) {
      core::TreeResolver resolver(pieces);
      TRY_VOID(core::walk_encoded_game_tree(TRY(tree->value()), resolver));
      resolver.finish();
    } else {
      write_moves(record.moves, pieces);
    }
    writer.finish();
    if (!pieces.spill(true)) break;
  }
  return {};
}

}  // namespace store
