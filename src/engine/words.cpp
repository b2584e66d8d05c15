/*
 * Cuts text into words by walking it one code point at a time, with a byte position carried from
 * call to call. The words are views into the caller's text, which must outlive them.
 */
#include "engine/words.h"

#include "base/unicode.h"

namespace engine {

namespace {

// Finds the next word at or after `pos`; returns false at the end.
bool next_word(std::string_view text, std::size_t& pos, std::string_view& word) {
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    // `next_code_point` moves `pos` past the character, so its start is kept here to end the word
    // before the white space.
    const std::size_t at = pos;
    const char32_t c = base::next_code_point(text, pos);
    if (base::is_white_space(c)) {
      if (start != std::string_view::npos) {
        word = text.substr(start, at - start);
        return true;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  // Text that ends inside a word still yields that word.
  if (start == std::string_view::npos) return false;
  word = text.substr(start);
  return true;
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::string_view w;
  while (next_word(text, pos, w)) words.push_back(w);
  return words;
}

std::string_view first_word(std::string_view text) {
  std::size_t pos = 0;
  std::string_view w;
  return next_word(text, pos, w) ? w : std::string_view();
}

}  // namespace engine
