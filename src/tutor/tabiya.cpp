/*
 * Finds the tabiyas that belong to a position, and lists the tabiya files as JSON. Both paths
 * parse a file as TOML and convert the whole table to JSON. The index then stores each tabiya
 * under a key cut from its FEN, and a lookup cuts the same key from the FEN it is asked about. The
 * first lookup builds the index, and later ones only read it.
 */
#include "tutor/tabiya.h"

#include <cmath>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include "base/unicode.h"
#include "tutor/toml_reader.h"

namespace tutor {
namespace {

using json = nlohmann::json;

// JSON has no date or time kind, so these values go through the stream operator of toml++, which
// writes them in TOML notation.
template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The JSON value of the same kind; dates and times become their TOML text.
// NaN and infinities have no JSON form, and the whole conversion fails.
std::optional<json> to_json(const toml::node& v) {
  switch (v.type()) {
    case toml::node_type::table: {
      json out = json::object();
      for (auto&& [key, value] : *v.as_table()) {
        // A failure is passed straight up, so one NaN deep inside a table makes the whole file
        // count as unreadable.
        auto converted = to_json(value);
        if (!converted) return std::nullopt;
        out[std::string(key.str())] = std::move(*converted);
      }
      return out;
    }
    case toml::node_type::array: {
      json out = json::array();
      for (const toml::node& e : *v.as_array()) {
        auto converted = to_json(e);
        if (!converted) return std::nullopt;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case toml::node_type::string: return json(v.as_string()->get());
    case toml::node_type::integer: return json(v.as_integer()->get());
    case toml::node_type::floating_point: {
      double d = v.as_floating_point()->get();
      if (!std::isfinite(d)) return std::nullopt;
      return json(d);
    }
    case toml::node_type::boolean: return json(v.as_boolean()->get());
    case toml::node_type::date: return json(streamed(v.as_date()->get()));
    case toml::node_type::time: return json(streamed(v.as_time()->get()));
    case toml::node_type::date_time: return json(streamed(v.as_date_time()->get()));
    case toml::node_type::none: break;
  }
  return std::nullopt;
}

// A built-in file as one JSON object, or nothing when it does not parse.
std::optional<json> file_json(const EmbeddedFile& f) {
  // The error text is dropped here; callers only learn that there is no object and skip the file.
  auto doc = detail::parse_document(f.tekst, detail::Ctx(f.tekst));
  if (!doc) return std::nullopt;
  return to_json(*doc);
}

}  // namespace

std::string tabiya_pos_key(std::string_view fen) {
  std::string lossy;
  // `lossy` is declared outside the condition because fen becomes a view into it and is used until
  // the end.
  if (!base::is_valid_utf8(fen)) fen = lossy = base::utf8_lossy(fen);
  std::string key;
  int fields = 0;
  std::size_t pos = 0, start = 0;
  // Empty stretches are skipped, so leading or doubled white space adds no field. The space goes
  // in before each field but the first, which leaves none at the end.
  auto field_ends_at = [&](std::size_t end) {
    if (end == start || fields == 4) return;
    if (fields++ > 0) key += ' ';
    key.append(fen.substr(start, end - start));
  };
  // Stops after four fields, so "... w KQkq - 0 1" and "... w KQkq - 5 20" share a key.
  while (pos < fen.size() && fields < 4) {
    const std::size_t at = pos;
    if (base::is_white_space(base::next_code_point(fen, pos))) {
      field_ends_at(at);
      start = pos;
    }
  }
  // Adds a last field that no white space follows; after four fields it does nothing.
  field_ends_at(fen.size());
  return key;
}

struct TabiyaIndex::Map {
  std::unordered_map<std::string, std::vector<json>> by_key;
};

TabiyaIndex::TabiyaIndex(std::span<const EmbeddedFile> files) : files_(files) {}
// Defined here, where Map is complete, because unique_ptr needs the full type to delete it.
TabiyaIndex::~TabiyaIndex() = default;

std::vector<json> TabiyaIndex::match(std::string_view fen) const {
  // The map is filled locally and stored last. If the build throws, call_once stays open and the
  // next call tries again.
  std::call_once(once_, [this] {
    auto map = std::make_unique<Map>();
    for (const EmbeddedFile& f : files_) {
      std::optional<json> doc = file_json(f);
      if (!doc) continue;
      auto found = doc->find("opening");
      const json opening = found != doc->end() ? *found : json(nullptr);
      auto tabiyas = doc->find("tabiyas");
      if (tabiyas == doc->end() || !tabiyas->is_array()) continue;
      for (const json& t : *tabiyas) {
        if (!t.is_object()) continue;
        auto t_fen = t.find("fen");
        if (t_fen == t.end() || !t_fen->is_string()) continue;
        // Works on a copy, in which the two added keys replace any of the same name in the tabiya.
        json entry = t;
        entry["bestand"] = std::string(f.bestand);
        entry["opening"] = opening;
        map->by_key[tabiya_pos_key(t_fen->get_ref<const std::string&>())].push_back(std::move(entry));
      }
    }
    map_ = std::move(map);
  });
  auto found = map_->by_key.find(tabiya_pos_key(fen));
  if (found == map_->by_key.end()) return {};
  return found->second;
}

std::vector<json> tabiya_match(std::string_view fen) {
  // A local static is initialised once even when threads race for it, and the index is then shared
  // by later calls.
  static const TabiyaIndex IDX(EMBEDDED_TABIYAS);
  return IDX.match(fen);
}

json tabiyas_json(std::span<const EmbeddedFile> files) {
  json out = json::array();
  for (const EmbeddedFile& f : files) {
    std::optional<json> doc = file_json(f);
    if (!doc) continue;
    (*doc)["bestand"] = std::string(f.bestand);
    out.push_back(std::move(*doc));
  }
  return out;
}

json tabiyas_json() { return tabiyas_json(EMBEDDED_TABIYAS); }

}  // namespace tutor
