#include "server/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

namespace server {

namespace {

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

uint32_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

uint16_t load16(const char* p) {
  uint16_t w;
  std::memcpy(&w, p, 2);
  return w;
}

// The n < 8 bytes at p as one word, the rest filled with spaces. Two
// overlapping loads instead of a copy through memory, which the processor
// could not hand on to the word's load.
uint64_t short_word(const char* p, std::size_t n) {
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  if (n == 0) return kSpaces;
  uint64_t w;
  if (n >= 4) {
    w = load32(p) | (uint64_t{load32(p + n - 4)} << (8 * (n - 4)));
  } else if (n >= 2) {
    w = load16(p) | (uint64_t{load16(p + n - 2)} << (8 * (n - 2)));
  } else {
    w = static_cast<unsigned char>(p[0]);
  }
  return w | (kSpaces << (8 * n));
}

// Bytes that dump writes as they are: printable ASCII but the quote and
// the backslash. Anything else (control bytes, non-ASCII, invalid UTF-8)
// goes through nlohmann so that its escapes and replacements stay its own.
// Eight bytes are looked at together; a text of eight or more ends on a
// word that overlaps the one before, a shorter one is filled up with
// spaces, which are plain.
bool plain(std::string_view value) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Whether a byte of w is at or above 0x80, below 0x20, a quote or a
  // backslash (each test is exact for the word as a whole).
  constexpr auto flags = [](uint64_t w) {
    constexpr auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    return (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | has_zero(w ^ ('"' * kOnes)) |
           has_zero(w ^ ('\\' * kOnes));
  };
  const char* p = value.data();
  const std::size_t n = value.size();
  if (n < 8) return flags(short_word(p, n)) == 0;
  uint64_t bad = flags(load64(p + n - 8));
  for (std::size_t i = 0; i + 8 <= n; i += 8) bad |= flags(load64(p + i));
  return bad == 0;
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

JsonText::JsonText(std::size_t reserve) {
  out_.resize(reserve);
  at_ = out_.data();
  end_ = at_ + out_.size();
}

void JsonText::grow(std::size_t bytes) {
  const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
  out_.resize(std::max(out_.size() * 2, used + bytes + 64));
  at_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

std::string JsonText::take() {
  out_.resize(static_cast<std::size_t>(at_ - out_.data()));
  at_ = end_ = nullptr;
  return std::move(out_);
}

void JsonText::text(std::string_view value) {
  if (plain(value)) {
    room(value.size() + 2);
    *at_++ = '"';
    std::memcpy(at_, value.data(), value.size());
    at_ += value.size();
    *at_++ = '"';
    return;
  }
  raw(nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void JsonText::number(uint64_t value) {
  room(20);
  at_ = std::to_chars(at_, at_ + 20, value).ptr;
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
