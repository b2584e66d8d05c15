// JSON text written straight from records, for the answers that list many
// rows (answer.h says why). The writer produces exactly the bytes that
// nlohmann::json::dump(-1, ' ', false, replace) produces for the same
// value, so the page cannot tell the two apart: the caller writes object
// members in ascending byte order of their names, as nlohmann's sorted
// objects do, and numbers and texts come out as dump writes them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/game_meta.h"
#include "core/search_result.h"
#include "store/games_query.h"

namespace server {

class JsonText {
 public:
  explicit JsonText(std::size_t reserve = 0);

  // Structure, written as given: "{", "}", "[", "]", ",", and member names
  // with their quotes and colon ("\"id\":"). Inline, so that a literal's
  // bytes are stored without a call.
  void raw(std::string_view text) {
    room(text.size());
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  // A text value with dump's escapes: printable ASCII goes as it is; a
  // text holding anything else is written by nlohmann itself.
  void text(std::string_view value);
  void number(uint64_t value);

  // What is written so far.
  std::size_t size() const { return static_cast<std::size_t>(at_ - out_.data()); }
  std::string_view view() const { return std::string_view(out_.data(), size()); }
  // Starts again from nothing, keeping the room made.
  void clear() { at_ = out_.data(); }

  std::string take();

 private:
  // Makes room for `bytes` more after the cursor.
  void room(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - at_) < bytes) grow(bytes);
  }
  void grow(std::size_t bytes);

  // The text is written through a cursor into `out_`, whose size is the
  // room made so far; `take` cuts it to what was written.
  std::string out_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// {"games":[...]}: the game list's answer, one row per item with `belo`,
// `black`, `date`, `eco`, `event`, `id`, `opening`, `result`, `welo`,
// `white` (site and round are not sent).
std::string game_list_text(const std::vector<store::GameListItem>& items);

// {"hits":[...],"total":N}: the position search's answer, each hit with
// `game_id`, `meta` (every header field, ratings as `white_elo` and
// `black_elo`) and `ply`, as core::to_json writes it.
std::string query_result_text(const core::QueryResult& result);

}  // namespace server
