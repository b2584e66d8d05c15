#include "tutor/notation.h"

#include <string>

#include "base/unicode.h"

namespace tutor {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

void add_token(std::string_view token, std::vector<rules::San>& out) {
  std::size_t i = 0;
  while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
  while (i < token.size() && token[i] == '.') ++i;
  std::string san(token.substr(i));
  if (san.empty()) return;
  if (!(san.size() >= 3 && san.starts_with("O-O"))) {
    switch (san[0]) {
      case 'D': san[0] = 'Q'; break;
      case 'T': san[0] = 'R'; break;
      case 'L': san[0] = 'B'; break;
      case 'P': san[0] = 'N'; break;
      default: break;
    }
  }
  replace_all(san, "=D", "=Q");
  replace_all(san, "=T", "=R");
  replace_all(san, "=L", "=B");
  replace_all(san, "=P", "=N");
  // A token holds no white space and is not empty, so it always makes a San.
  if (auto parsed = rules::San::from_string(std::move(san))) out.push_back(std::move(*parsed));
}

}  // namespace

std::vector<rules::San> nl_san_tokens(std::string_view text) {
  // Texts reach here from JSON and TOML, which are UTF-8; anything else is
  // read lossily rather than split at arbitrary bytes.
  std::string lossy;
  if (!base::is_valid_utf8(text)) text = lossy = base::utf8_lossy(text);

  std::vector<rules::San> out;
  std::size_t pos = 0, start = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (base::is_white_space(base::next_code_point(text, pos))) {
      if (at > start) add_token(text.substr(start, at - start), out);
      start = pos;
    }
  }
  if (text.size() > start) add_token(text.substr(start), out);
  return out;
}

}  // namespace tutor
