#include "pgn/tokenizer.h"

#include <cstring>

#include "base/unicode.h"
#include "pgn/text.h"

namespace pgn {
namespace {

// Tab, line feed, form feed, carriage return and space; vertical tab is not.
constexpr bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; }

// Control bytes other than whitespace. Between games they are junk: a run of
// them would otherwise be read as the first move of a game of its own (a
// file of zero bytes became games of one 64 MiB move each).
constexpr bool is_junk(int c) { return (c >= 0 && c < 0x20 && !is_ws(c)) || c == 0x7f; }

// Bytes that end a move token besides whitespace.
constexpr bool ends_token(int c) {
  return is_ws(c) || c == '$' || c == '(' || c == ')' || c == ';' || c == '{' || c == '}';
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string lossy(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  return base::utf8_lossy(bytes);
}

bool is_result(std::string_view t) { return t == "1-0" || t == "0-1" || t == "1/2-1/2" || t == "*"; }

// Drops an incomplete UTF-8 sequence that cutting a text left at its end,
// so that a cut UTF-8 text still decodes as UTF-8.
void drop_partial_char(std::string& bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (c >= 0xC0) {
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (length > back) bytes.resize(n - back);
    }
    return;
  }
}

// Builds the game's tags and events, up to `max` of them together; one
// more is not kept, and marks the game as over its bound.
struct GameBuilder {
  explicit GameBuilder(std::size_t max) : max(max) {}

  RawGame game;
  std::size_t max;
  bool over = false;

  void tag(std::string_view name, const std::string* value) {
    if (room()) game.tags.push_back(TagPair{lossy(name), value ? decode_text(*value) : std::string()});
  }
  void movetext() { game.events.reserve(128); }
  void glyph(uint8_t n) {
    if (room()) game.events.push_back(MoveEvent::glyph(n));
  }
  void variation_start() {
    if (room()) game.events.push_back(MoveEvent::start());
  }
  void variation_end() {
    if (room()) game.events.push_back(MoveEvent::end());
  }
  void comment(std::string_view bytes) {
    std::string text = decode_text(bytes);
    std::string_view trimmed = base::trim(text);
    if (trimmed.empty() || !room()) return;
    if (trimmed.size() != text.size()) text = std::string(trimmed);
    game.events.push_back(MoveEvent::comment(std::move(text)));
  }
  void san(std::string_view move) {
    if (room()) game.events.push_back(MoveEvent::san(lossy(move)));
  }
  void mark_cut() { game.cut = true; }

 private:
  bool room() {
    if (game.tags.size() + game.events.size() < max) return true;
    over = true;
    return false;
  }
};

// Counts the tags and events a GameBuilder would hold, which is all the
// event bound needs, without decoding or storing any text.
struct GameCounter {
  explicit GameCounter(std::size_t max) : max(max) {}

  std::size_t count = 0;
  std::size_t max;
  bool over = false;

  void tag(std::string_view, const std::string*) { add(); }
  void movetext() {}
  void glyph(uint8_t) { add(); }
  void variation_start() { add(); }
  void variation_end() { add(); }
  void comment(std::string_view bytes) {
    // A visible ASCII byte stays in the decoded text and is never trimmed;
    // anything else needs the decoding to tell.
    for (unsigned char c : bytes)
      if (c > ' ' && c < 0x7F) return add();
    if (!base::trim(decode_text(bytes)).empty()) add();
  }
  void san(std::string_view) { add(); }
  void mark_cut() {}

 private:
  void add() {
    if (count < max) ++count;
    else over = true;
  }
};

}  // namespace

bool Lexer::refill() {
  // At the fence, not at the end of the buffer: the input reads as ended.
  if (pos_ < len_ || consumed_ >= fence_) return false;
  if (eof_) return false;
  pos_ = len_ = end_ = 0;
  auto got = source_.read(buf_, sizeof buf_);
  if (!got) {
    error_ = std::move(got.error());
    eof_ = true;
    return false;
  }
  if (*got == 0) {
    eof_ = true;
    return false;
  }
  len_ = *got;
  place_fence();
  return true;
}

int Lexer::peek_past_fence() {
  if (len_ > end_) return buf_[end_];
  if (eof_) return -1;
  // The buffer is used up to the fence: the next read starts past it, and
  // the fence stays where it is.
  pos_ = len_ = end_ = 0;
  auto got = source_.read(buf_, sizeof buf_);
  if (!got) {
    error_ = std::move(got.error());
    eof_ = true;
    return -1;
  }
  if (*got == 0) {
    eof_ = true;
    return -1;
  }
  len_ = *got;
  place_fence();
  return buf_[pos_];
}

void Lexer::skip_bom() {
  // Gather up to three bytes; sources may hand them over one read at a time.
  static constexpr uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};
  while (len_ - pos_ < 3 && !eof_) {
    if (pos_ > 0) {
      std::memmove(buf_, buf_ + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    auto got = source_.read(buf_ + len_, sizeof buf_ - len_);
    if (!got) {
      error_ = std::move(got.error());
      eof_ = true;
    } else if (*got == 0) {
      eof_ = true;
    } else {
      len_ += *got;
    }
  }
  if (len_ - pos_ >= 3 && std::memcmp(buf_ + pos_, kBom, 3) == 0) {
    pos_ += 3;
    consumed_ += 3;  // the line-start flag stays true: "%" may follow directly
  }
  place_fence();
}

void PgnTokenizer::skip_ws_raw() {
  const CutRest::Item outer = open_;
  for (;;) {
    lexer_.take_while([](uint8_t c) { return is_ws(c); }, nullptr, 0);
    if (lexer_.peek() != '%' || !lexer_.at_line_start()) return;
    // An escape line: skipped up to and including its line feed.
    open_ = CutRest::Item::EscapeLine;
    lexer_.take_while([](uint8_t c) { return c != '\n'; }, nullptr, 0);
    if (lexer_.next() < 0) return;  // the line is still open when the game is cut here
    open_ = outer;
  }
}

void PgnTokenizer::pass_tag(CutRest::Item from) {
  using Item = CutRest::Item;
  if (from == Item::TagName) {
    lexer_.take_while([](uint8_t c) { return c != ' ' && c != '\t' && c != ']'; }, nullptr, 0);
    skip_ws_raw();
    from = Item::TagTail;
    if (lexer_.peek() == '"') {
      lexer_.next();
      from = Item::TagValue;
    }
  }
  if (from == Item::TagValue) {
    for (;;) {
      lexer_.take_while([](uint8_t c) { return c != '"' && c != '\\'; }, nullptr, 0);
      const int c = lexer_.next();
      if (c < 0 || c == '"') break;
      if (lexer_.next() < 0) break;  // the byte after a backslash
    }
  }
  lexer_.take_while([](uint8_t c) { return c != ']'; }, nullptr, 0);
  lexer_.next();
}

bool PgnTokenizer::pass_movetext_item(int c) {
  switch (c) {
    case '$':
      lexer_.next();
      lexer_.take_while([](uint8_t d) { return d >= '0' && d <= '9'; }, nullptr, 0);
      return false;
    case '(':
    case ')':
      lexer_.next();
      return false;
    case ';':
      lexer_.take_while([](uint8_t d) { return d != '\n'; }, nullptr, 0);
      lexer_.next();
      return false;
    case '{':
      lexer_.take_while([](uint8_t d) { return d != '}'; }, nullptr, 0);
      lexer_.next();
      return false;
    default:
      break;
  }
  // A token: only its first bytes can make it a result token.
  constexpr std::size_t kHead = 8;
  std::string& head = scratch_;
  head.clear();
  lexer_.take_while([](uint8_t d) { return !ends_token(d); }, &head, kHead);
  if (head.empty()) {  // a stray "}"
    lexer_.next();
    return false;
  }
  if (head.size() == kHead) {
    lexer_.take_while([](uint8_t d) { return !ends_token(d); }, nullptr, 0);
    return false;
  }
  return is_result(head);
}

void PgnTokenizer::pass_cut_rest(CutRest rest) {
  using Item = CutRest::Item;
  switch (rest.item) {
    case Item::None: break;
    case Item::TagName:
    case Item::TagValue:
    case Item::TagTail: pass_tag(rest.item); break;
    case Item::Comment:
      lexer_.take_while([](uint8_t c) { return c != '}'; }, nullptr, 0);
      lexer_.next();
      break;
    case Item::LineComment:
    case Item::EscapeLine:
      lexer_.take_while([](uint8_t c) { return c != '\n'; }, nullptr, 0);
      lexer_.next();
      break;
    case Item::Token: lexer_.take_while([](uint8_t c) { return !ends_token(c); }, nullptr, 0); break;
  }
  if (rest.in_tags) {
    for (;;) {
      skip_ws_raw();
      if (lexer_.peek() != '[') break;
      lexer_.next();
      pass_tag(Item::TagName);
    }
  }
  // The moves up to the result token, or up to a line that begins with "[",
  // where a game that lacks its result token would run into the next one.
  for (;;) {
    skip_ws_raw();
    const int c = lexer_.peek();
    if (c < 0 || (c == '[' && lexer_.at_line_start())) return;
    if (pass_movetext_item(c)) return;
  }
}

void PgnTokenizer::take_proof() {
  lexer_.next();
  text_cut_ = true;
}

void PgnTokenizer::skip_to_game_raw() {
  if (!started_) {
    started_ = true;
    lexer_.skip_bom();
  }
  if (cut_rest_) {
    const CutRest rest = *cut_rest_;
    cut_rest_.reset();
    // Where the rest was taken out of the source already, what follows is
    // what followed it.
    if (rests_ == CutRests::InSource) pass_cut_rest(rest);
  }
  for (;;) {
    skip_ws_raw();
    if (!is_junk(lexer_.peek())) return;
    lexer_.take_while([](uint8_t c) { return is_junk(c); }, nullptr, 0);
  }
}

base::Result<void, IoError> PgnTokenizer::skip_to_game() {
  skip_to_game_raw();
  if (lexer_.error()) return base::fail(*lexer_.error());
  return {};
}

template <class Sink>
void PgnTokenizer::read_tag(Sink& sink) {
  using Item = CutRest::Item;
  lexer_.next();  // "["
  open_ = Item::TagName;
  std::string& name = scratch_;
  name.clear();
  lexer_.take_while([](uint8_t c) { return c != ' ' && c != '\t' && c != ']'; }, &name, limits_.max_text);
  if (name.size() == limits_.max_text) {
    const int after = lexer_.peek();
    if (after >= 0 && after != ' ' && after != '\t' && after != ']') {  // a name that long is no tag: the game is cut here
      take_proof();
      return;
    }
  }
  skip_ws_raw();
  const std::string* value = nullptr;
  if (lexer_.peek() == '"') {
    lexer_.next();
    open_ = Item::TagValue;
    std::string& bytes = value_scratch_;
    bytes.clear();
    bool over = false;
    for (;;) {
      lexer_.take_while([](uint8_t c) { return c != '"' && c != '\\'; }, &bytes, limits_.max_text);
      const int c = lexer_.peek();
      if (c < 0) break;
      if (c == '"') {
        lexer_.next();
        open_ = Item::TagTail;
        break;
      }
      // A backslash makes the next byte literal, whatever it is.
      if (c == '\\' && bytes.size() < limits_.max_text) {
        lexer_.next();
        const int literal = lexer_.next();
        if (literal < 0) break;
        bytes.push_back(static_cast<char>(literal));
        continue;
      }
      // The value is full and goes on, with a byte of its own or with an
      // escaped one.
      over = true;
      if (c == '\\') lexer_.next();
      take_proof();
      break;
    }
    value = &bytes;
    if (over) {  // the value is cut, and the game with it
      drop_partial_char(bytes);
      sink.tag(name, value);
      return;
    }
  } else {
    open_ = Item::TagTail;
  }
  lexer_.take_while([](uint8_t c) { return c != ']'; }, nullptr, 0);
  if (lexer_.next() == ']') open_ = Item::None;
  sink.tag(name, value);
}

template <class Sink>
bool PgnTokenizer::read_movetext_item(int c, Sink& sink) {
  using Item = CutRest::Item;
  switch (c) {
    case '$': {
      lexer_.next();
      unsigned value = 0;
      bool any = false;
      for (int d = lexer_.peek(); d >= '0' && d <= '9'; d = lexer_.peek()) {
        lexer_.next();
        any = true;
        if (value <= 255) value = value * 10 + static_cast<unsigned>(d - '0');
      }
      if (any && value <= 255) sink.glyph(static_cast<uint8_t>(value));
      return true;
    }
    case '(':
      lexer_.next();
      sink.variation_start();
      return true;
    case ')':
      lexer_.next();
      sink.variation_end();
      return true;
    case ';':
      open_ = Item::LineComment;
      lexer_.take_while([](uint8_t d) { return d != '\n'; }, nullptr, 0);
      if (lexer_.next() == '\n') open_ = Item::None;
      return true;
    case '{': {
      lexer_.next();
      open_ = Item::Comment;
      std::string& bytes = scratch_;
      bytes.clear();
      lexer_.take_while([](uint8_t d) { return d != '}'; }, &bytes, limits_.max_text);
      const int after = lexer_.peek();
      if (after == '}') {
        lexer_.next();
        open_ = Item::None;
      } else if (after >= 0) {  // full, and it goes on: the comment is cut, and the game with it
        take_proof();
        drop_partial_char(bytes);
      }
      sink.comment(bytes);
      return true;
    }
    default:
      break;
  }
  open_ = Item::Token;
  const std::string_view bytes =
      lexer_.take_view([](uint8_t d) { return !ends_token(d); }, scratch_, limits_.max_text);
  // A full token is in `scratch_`, never in the buffer: a look past it is safe.
  if (bytes.size() == limits_.max_text) {
    const int after = lexer_.peek();
    if (after >= 0 && !ends_token(after)) {  // no move is that long: the game is cut here
      take_proof();
      return true;
    }
  }
  if (bytes.empty()) {  // a stray "}"
    lexer_.next();
    open_ = Item::None;
    return true;
  }
  if (is_result(bytes)) {
    open_ = Item::None;
    return false;
  }
  if (std::optional<std::string_view> rest = strip_move_number(bytes)) {
    std::string_view move = *rest;
    while (!move.empty() && (move.back() == '!' || move.back() == '?')) move.remove_suffix(1);
    if (!move.empty()) sink.san(move);
  }
  // The view is used up: a look past it may refill the buffer. A token
  // that runs into the game's byte bound may go on beyond it.
  if (lexer_.peek() >= 0) open_ = Item::None;
  return true;
}

template <class Sink>
bool PgnTokenizer::read_game(Sink& sink) {
  last_cut_ = false;
  skip_to_game_raw();
  if (lexer_.peek() < 0) return false;
  const std::size_t start = lexer_.consumed();
  // Past its byte bound the game's input reads as ended, however the bytes
  // come (a whitespace run or a comment too is ended there).
  lexer_.set_fence(start + limits_.max_bytes);
  struct Lift {
    Lexer& lexer;
    ~Lift() { lexer.lift_fence(); }
  } lift{lexer_};
  open_ = CutRest::Item::None;
  text_cut_ = false;
  // The byte bound is the fence: the game's input reads as ended there, and
  // the game is cut when it goes on past it.
  auto over_budget = [&] { return text_cut_ || sink.over; };
  bool cut = false;
  bool in_tags = true;
  for (;;) {
    skip_ws_raw();
    const int c = lexer_.peek();
    if (c != '[') {
      in_tags = c < 0;  // the input ended (perhaps at the bound) in the tag section
      break;
    }
    read_tag(sink);
    if (over_budget()) {
      cut = true;
      break;
    }
  }
  if (!cut) {
    sink.movetext();
    for (;;) {
      skip_ws_raw();
      const int c = lexer_.peek();
      if (c < 0) {
        cut = lexer_.at_fence() && lexer_.peek_past_fence() >= 0;
        break;
      }
      if (!read_movetext_item(c, sink)) break;
      if (over_budget()) {
        cut = true;
        break;
      }
    }
  }
  if (cut) {
    sink.mark_cut();
    cut_rest_ = CutRest{open_, in_tags};
  }
  last_cut_ = cut;
  return true;
}

base::Result<std::optional<RawGame>, IoError> PgnTokenizer::next_game() {
  GameBuilder builder(limits_.max_events);
  const bool any = read_game(builder);
  if (lexer_.error()) return base::fail(*lexer_.error());
  if (!any) return std::optional<RawGame>();
  return std::optional<RawGame>(std::move(builder.game));
}

base::Result<bool, IoError> PgnTokenizer::skip_game() {
  GameCounter counter(limits_.max_events);
  const bool any = read_game(counter);
  if (lexer_.error()) return base::fail(*lexer_.error());
  return any;
}

}  // namespace pgn
