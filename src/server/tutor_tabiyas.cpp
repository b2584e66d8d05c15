// The tabiya routes: the catalogue with the user's own tabiyas in place of
// the built-in ones they override, the tabiyas at a position, the final
// position of a move list, and the save and delete of the user's own files.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/replay.h"
#include "openings/catalog.h"
#include "rules/fen.h"
#include "server/app_state.h"
#include "server/tutor_ops.h"
#include "tutor/tutor.h"

namespace server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Merges the user's tabiyas with the built-in ones by id: a user entry hides the built-in tabiya
// with the same id, both in the catalogue and in a position's matches. Positions are compared
// through tabiya_norm_fen, which must be applied to both sides. Saving doesn't take the FEN from
// the text but replays the move list with play_moves, as the route for a list's final position
// does, and writes the file only after its checks have passed.
fs::path tabiyas_folder(AppState& state) { return state.dbs.lock()->tabiyas_dir(); }

using IdSet = std::set<std::string, std::less<>>;

IdSet eigen_tabiya_ids(const std::vector<json>& entries) {
  IdSet ids;
  for (const json& e : entries)
    if (auto it = e.find("id"); it != e.end() && it->is_string()) ids.insert(it->get<std::string>());
  return ids;
}

bool overridden(const json& tabiya, const IdSet& ids) {
  // An entry that is no object or has no string id can't be overridden.
  if (!tabiya.is_object()) return false;
  auto it = tabiya.find("id");
  return it != tabiya.end() && it->is_string() && ids.contains(it->get_ref<const std::string&>());
}

// The moves of a Dutch move list played from the start position: the
// position after the last one and the move bytes, or the failure text.
struct Played {
  std::string fen;
  std::vector<uint8_t> bytes;
};

Result<Played> play_moves(std::string_view zetten) {
  const std::vector<rules::San> sans = tutor::nl_san_tokens(zetten);
  if (sans.empty()) return base::fail(std::string("geen herkenbare zetten"));
  core::ReplayedMoves r = core::replay_mainline_moves(sans);
  if (r.error) return base::fail("onspeelbare zet: " + r.error->text());
  rules::Chess pos;
  uint32_t plies = 0;
  core::walk_positions(r.move_bytes, [&](uint32_t, const rules::Chess& p) {
    pos = p;
    ++plies;
    return true;
  });
  // One move byte stands for one ply, so the counts must agree: with 6 bytes and 5 visits `pos`
  // would hold an earlier position than the final one.
  if (plies == 0 || plies != r.move_bytes.size()) return base::fail(std::string("geen eindstelling"));
  return Played{rules::write_fen(pos), std::move(r.move_bytes)};
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  // next_code_point moves `pos` past a whole character, so white space outside ASCII counts as
  // blank too; an empty text is blank.
  while (pos < text.size())
    if (!base::is_white_space(base::next_code_point(text, pos))) return false;
  return true;
}

}  // namespace

std::string tabiya_norm_fen(std::string_view fen) { return tutor::tabiya_pos_key(fen); }

std::vector<json> tabiya_match_all(AppState& state, std::string_view fen) {
  const std::string key = tabiya_norm_fen(fen);
  const std::vector<json> user = tabiya_user_entries(tabiyas_folder(state));
  const IdSet ids = eigen_tabiya_ids(user);
  std::vector<json> out;
  // The id alone hides a built-in hit, even when the user's entry of that id stands at another
  // position; the tabiya is then absent from this answer.
  for (json& hit : tutor::tabiya_match(fen))
    if (!overridden(hit, ids)) out.push_back(std::move(hit));
  for (const json& e : user) {
    auto f = e.find("fen");
    if (f != e.end() && f->is_string() && tabiya_norm_fen(f->get_ref<const std::string&>()) == key) out.push_back(e);
  }
  return out;
}

json tabiyas_json(AppState& state) {
  std::vector<json> user = tabiya_user_entries(tabiyas_folder(state));
  const IdSet ids = eigen_tabiya_ids(user);
  json out = json::array();
  for (json& file : tutor::tabiyas_json()) {
    auto t = file.find("tabiyas");
    if (t == file.end() || !t->is_array()) continue;
    json kept = json::array();
    for (json& tabiya : *t)
      if (!overridden(tabiya, ids)) kept.push_back(std::move(tabiya));
    // A file left without tabiyas is dropped, so no empty group reaches the list.
    if (kept.empty()) continue;
    *t = std::move(kept);
    out.push_back(std::move(file));
  }
  if (!user.empty())
    out.push_back({{"bestand", "(eigen)"},
                   {"bron", "eigen"},
                   {"eco", ""},
                   {"opening", "Eigen tabiya's"},
                   {"tabiyas", json(std::move(user))}});
  return out;
}

Result<json> tabiya_fen_from_zetten(std::string_view zetten) {
  Played played = TRY(play_moves(zetten));
  // The move bytes, not the FEN, are classified. For "e4 e5 Pf3" there are three bytes and `plies`
  // is 3; `opening` is null when there is no classification.
  std::optional<openings::Opening> opening = openings::classify(played.bytes);
  return json{{"fen", played.fen},
              {"plies", played.bytes.size()},
              {"opening", opening ? openings::to_json(*opening) : json(nullptr)}};
}

Result<json> tabiya_save(AppState& state, std::string_view text) {
  json doc = TRY(tutor::toml_document_json(text));
  if (!doc.is_object()) return base::fail(std::string("geen geldige tabel"));
  std::string id;
  // Trimming affects the file name and the answer: " x " becomes "x", while the id in the written
  // text isn't changed here.
  if (auto it = doc.find("id"); it != doc.end() && it->is_string()) id = std::string(base::trim(it->get_ref<const std::string&>()));
  if (id.empty()) return base::fail(std::string("id ontbreekt"));
  if (!tutor_geldige_id(id)) return base::fail(std::string("ongeldige id (gebruik a-z, 0-9, '-', '_')"));
  std::string zetten;
  if (auto it = doc.find("zetten"); it != doc.end() && it->is_string()) zetten = it->get<std::string>();
  if (is_blank(zetten)) return base::fail(std::string("zetten ontbreken"));
  Played played = TRY(play_moves(zetten));
  // The computed FEN is put into the text as the user wrote it; `doc` serves only to read the id
  // and the moves.
  const std::string written = TRY(tutor::toml_with_text(text, "fen", played.fen));
  TRY(write_user_file(tabiyas_folder(state), id, written));
  return json{{"fen", played.fen}, {"id", id}, {"ok", true}, {"opgeslagen", id + ".toml"}};
}

Result<json> tabiya_delete(AppState& state, std::string_view id) {
  if (!tutor_geldige_id(id)) return base::fail(std::string("ongeldige id"));
  const fs::path path = tabiyas_folder(state) / (std::string(id) + ".toml");
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return base::fail(fmt::format("geen eigen tabiya '{}'", id));
  // A file that vanished after the check makes remove return false without an error, so the call
  // still reports success.
  fs::remove(path, ec);
  if (ec) return base::fail(ec.message());
  return json{{"ok", true}};
}

}  // namespace server
