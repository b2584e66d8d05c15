// Splitting engine output into words at runs of Unicode white space (the
// rule for "info" and "bestmove" lines). Internal to the engine module.
#pragma once

#include <string_view>
#include <vector>

namespace engine {

// The words of valid UTF-8 text, in order.
std::vector<std::string_view> split_words(std::string_view text);

// The first word, or the empty text when there is none.
std::string_view first_word(std::string_view text);

}  // namespace engine
