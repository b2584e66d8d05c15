#include "server/json_text.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace server {

namespace {

// Bytes that dump writes as they are: printable ASCII but the quote and
// the backslash. Anything else (control bytes, non-ASCII, invalid UTF-8)
// goes through nlohmann so that its escapes and replacements stay its own.
bool plain(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// A row's header fields, in ascending order of name.
void list_row(JsonText& out, const store::GameListItem& item) {
  const core::GameMeta& m = item.meta;
  out.raw("{\"belo\":");
  out.number(m.black_elo);
  out.raw(",\"black\":");
  out.text(m.black);
  out.raw(",\"date\":");
  out.text(m.date);
  out.raw(",\"eco\":");
  out.text(m.eco);
  out.raw(",\"event\":");
  out.text(m.event);
  out.raw(",\"id\":");
  out.number(item.id);
  out.raw(",\"opening\":");
  out.text(m.opening);
  out.raw(",\"result\":");
  out.text(m.result);
  out.raw(",\"welo\":");
  out.number(m.white_elo);
  out.raw(",\"white\":");
  out.text(m.white);
  out.raw("}");
}

void meta_object(JsonText& out, const core::GameMeta& m) {
  out.raw("{\"black\":");
  out.text(m.black);
  out.raw(",\"black_elo\":");
  out.number(m.black_elo);
  out.raw(",\"date\":");
  out.text(m.date);
  out.raw(",\"eco\":");
  out.text(m.eco);
  out.raw(",\"event\":");
  out.text(m.event);
  out.raw(",\"opening\":");
  out.text(m.opening);
  out.raw(",\"result\":");
  out.text(m.result);
  out.raw(",\"round\":");
  out.text(m.round);
  out.raw(",\"site\":");
  out.text(m.site);
  out.raw(",\"white\":");
  out.text(m.white);
  out.raw(",\"white_elo\":");
  out.number(m.white_elo);
  out.raw("}");
}

// Room for a typical row, so that a page is written into one allocation.
constexpr std::size_t kRowBytes = 256;

}  // namespace

void JsonText::text(std::string_view value) {
  if (plain(value)) {
    out_ += '"';
    out_ += value;
    out_ += '"';
    return;
  }
  out_ += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void JsonText::number(uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

std::string game_list_text(const std::vector<store::GameListItem>& items) {
  JsonText out(16 + items.size() * kRowBytes);
  out.raw("{\"games\":[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.raw(",");
    list_row(out, items[i]);
  }
  out.raw("]}");
  return out.take();
}

std::string query_result_text(const core::QueryResult& result) {
  JsonText out(32 + result.hits.size() * (kRowBytes + 64));
  out.raw("{\"hits\":[");
  for (std::size_t i = 0; i < result.hits.size(); ++i) {
    const core::Hit& hit = result.hits[i];
    if (i > 0) out.raw(",");
    out.raw("{\"game_id\":");
    out.number(hit.game_id);
    out.raw(",\"meta\":");
    meta_object(out, hit.meta);
    out.raw(",\"ply\":");
    out.number(hit.ply);
    out.raw("}");
  }
  out.raw("],\"total\":");
  out.number(result.total);
  out.raw("}");
  return out.take();
}

}  // namespace server
