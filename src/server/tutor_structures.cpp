// The structure catalogue's routes: the merged list of built-in and user
// entries, one entry's text, the check, save and delete of the user's own
// entries, and the classification of a position.
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "server/app_state.h"
#include "server/tutor_ops.h"
#include "tutor/tutor.h"

namespace server {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Combines the structures built into the program with the TOML files in the user's own folder.
// Both are read and parsed anew on each call, so no state is kept here and a saved or deleted file
// shows in the next answer. The id parsed from a text identifies an entry, and a lookup tries user
// files before embedded ones. In the list and in a lookup, the file name stands in for the id of a
// text that doesn't parse.
fs::path structures_folder(AppState& state) { return state.dbs.lock()->structures_dir(); }

// The central mode: the user folder is the built-in catalogue's source.
bool central_mode() {
  const char* value = std::getenv("MAROLIN_STRUCTURES_DIR");
  return value && *value && base::is_valid_utf8(value);
}

// A file name without its trailing ".toml", removed as often as it stands.
std::string stem_of(std::string name) {
  while (name.ends_with(".toml")) name.resize(name.size() - 5);
  // "x.toml.toml" shrinks from 11 to 6 to 1 characters and gives "x".
  return name;
}

// Embedded texts that fail to parse add no id. std::less<> lets a std::string_view be looked up
// without building a string, as tutor_delete does.
std::set<std::string, std::less<>> built_in_ids() {
  std::set<std::string, std::less<>> ids;
  for (const tutor::EmbeddedFile& f : tutor::EMBEDDED)
    if (auto s = tutor::parse_structuur(f.tekst)) ids.insert(s->id);
  return ids;
}

}  // namespace

tutor::Catalogus tutor_catalogus(AppState& state) {
  const std::vector<std::pair<std::string, std::string>> user = tutor_user_files(structures_folder(state));
  std::vector<tutor::EmbeddedFile> texts;
  texts.reserve(user.size() + tutor::EMBEDDED.size());
  for (const auto& [name, text] : user) texts.push_back({name, text});
  texts.insert(texts.end(), tutor::EMBEDDED.begin(), tutor::EMBEDDED.end());
  return tutor::Catalogus::from_texts(texts);
}

json tutor_list(AppState& state) {
  const fs::path folder = structures_folder(state);
  const auto central_ids = built_in_ids();

  // User rows are built first because the central rows below need the complete set of user ids for
  // their `overschreven` flag; the answer still lists the central rows first.
  json user_rows = json::array();
  std::set<std::string, std::less<>> user_ids;
  for (const auto& [name, text] : tutor_user_files(folder)) {
    auto s = tutor::parse_structuur(text);
    if (!s) {
      // A file that doesn't parse stays in the list under its file name, with the parse error in
      // `fout`. Its id is kept out of user_ids, so it marks no central entry as overridden.
      user_rows.push_back(
          {{"id", stem_of(name)}, {"naam", name}, {"bron", "eigen"}, {"bestand", name}, {"fout", s.error()}});
      continue;
    }
    user_ids.insert(s->id);
    user_rows.push_back({{"id", s->id},
                         {"naam", s->naam},
                         {"familie", s->familie},
                         {"status", s->status},
                         {"bron", "eigen"},
                         {"bestand", name},
                         {"overschrijft_centraal", central_ids.contains(s->id)}});
  }

  json rows = json::array();
  for (const tutor::EmbeddedFile& f : tutor::EMBEDDED) {
    auto s = tutor::parse_structuur(f.tekst);
    if (!s) continue;
    rows.push_back({{"id", s->id},
                    {"naam", s->naam},
                    {"familie", s->familie},
                    {"status", s->status},
                    {"bron", "centraal"},
                    {"bestand", std::string(f.bestand)},
                    {"overschreven", user_ids.contains(s->id)}});
  }
  for (json& row : user_rows) rows.push_back(std::move(row));
  return {{"structuren", std::move(rows)}, {"map", folder.string()}, {"centraal_modus", central_mode()}};
}

Result<json> tutor_get(AppState& state, std::string_view id) {
  for (const auto& [name, text] : tutor_user_files(structures_folder(state))) {
    auto s = tutor::parse_structuur(text);
    // The id inside the text decides: a file a.toml that holds id "b" answers to "b" and not to
    // "a". The first match in the order of tutor_user_files wins.
    if (s && s->id == id)
      return json{{"id", id}, {"toml", text}, {"bron", "eigen"}, {"bestand", name}, {"structuur", tutor::structuur_json(*s)}};
    // A broken file is found by the id tutor_list gave it; the answer then has no `structuur`.
    if (!s && stem_of(name) == id) return json{{"id", id}, {"toml", text}, {"bron", "eigen"}, {"bestand", name}};
  }
  for (const tutor::EmbeddedFile& f : tutor::EMBEDDED) {
    auto s = tutor::parse_structuur(f.tekst);
    if (s && s->id == id)
      return json{{"id", id},
                  {"toml", std::string(f.tekst)},
                  {"bron", "centraal"},
                  {"bestand", std::string(f.bestand)},
                  {"structuur", tutor::structuur_json(*s)}};
  }
  return base::fail(fmt::format("structuur '{}' niet gevonden", id));
}

json tutor_validate(std::string_view text) {
  auto s = tutor::parse_structuur(text);
  if (!s)
    return {{"ok", false},
            {"fouten", json::array({"TOML-fout: " + s.error()})},
            {"waarschuwingen", json::array()},
            {"voorbeelden", json::array()}};
  const tutor::Validatie v = tutor::valideer(*s);
  json report = tutor::validatie_json(v);
  report["ok"] = v.opslaanbaar();
  report["id"] = s->id;
  report["naam"] = s->naam;
  report["structuur"] = tutor::structuur_json(*s);
  return report;
}

Result<json> tutor_save(AppState& state, std::string_view text, const std::optional<std::string>& vorige_id) {
  json report = tutor_validate(text);
  // A rejected text returns its report as a successful Result; the caller must read `ok` to learn
  // that nothing was written.
  if (report.value("ok", false) != true) return report;
  const std::string id = report.value("id", std::string());
  if (!tutor_geldige_id(id)) return base::fail(std::string("ongeldige id"));
  const fs::path folder = structures_folder(state);
  fs::path written = TRY(write_user_file(folder, id, text));
  // Runs after the write, so a failed write leaves the old file in place. A change from "a" to "b"
  // writes the new entry, then removes a.toml; with equal ids a removal would delete the file just
  // written.
  if (vorige_id && tutor_geldige_id(*vorige_id) && *vorige_id != id) {
    std::error_code ignored;  // both files stay when this fails; the list shows both
    fs::remove(folder / (*vorige_id + ".toml"), ignored);
  }
  report["opgeslagen"] = written.string();
  return report;
}

Result<json> tutor_delete(AppState& state, std::string_view id) {
  if (!tutor_geldige_id(id)) return base::fail(std::string("ongeldige id"));
  const fs::path path = structures_folder(state) / (std::string(id) + ".toml");
  std::error_code ec;
  // Looks at a symbolic link itself and not at its target, so a dangling link still counts as
  // existing and can be deleted.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st))
    return base::fail(fmt::format("geen eigen bestand voor '{}'", id));
  fs::remove(path, ec);
  if (ec) return base::fail(ec.message());
  return json{{"ok", true}, {"centraal_hersteld", built_in_ids().contains(id)}};
}

Result<json> tutor_classify(AppState& state, std::string_view fen) {
  const tutor::Catalogus catalogus = tutor_catalogus(state);
  auto hits = catalogus.classify_fen(fen);
  // A position that can't be classified ends the call before the tabiyas are looked up.
  if (!hits) return base::fail(hits.error().text());
  json rows = json::array();
  for (const tutor::Herkenning& h : *hits) {
    const tutor::Structuur* s = catalogus.get(h.id);
    if (!s) continue;
    rows.push_back({{"id", h.id}, {"naam", h.naam}, {"gespiegeld", h.gespiegeld}, {"structuur", tutor::structuur_json(*s)}});
  }
  return json{{"structuren", std::move(rows)}, {"tabiyas", tabiya_match_all(state, fen)}};
}

}  // namespace server
