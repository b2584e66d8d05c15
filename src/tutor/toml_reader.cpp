/*
 * Parses TOML text and reads single values from it, with failures worded as texts that point into
 * the source. parse_document first scans for overlong keys, then runs toml++ and rewords what it
 * throws. The small readers check a node's kind before they copy its value and leave their target
 * untouched on a mismatch. Both routes end in Ctx::at, which draws the faulty line with a marker
 * below it.
 */
#include "tutor/toml_reader.h"

#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/number.h"
#include "base/unicode.h"

namespace tutor::detail {
namespace {

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Line `number` (1-based) of the text, without its line break.
std::string_view line_of(std::string_view text, uint32_t number) {
  std::size_t start = 0;
  for (uint32_t n = 1; n < number; ++n) {
    // A number beyond the last line gives an empty view, so callers need no check of their own.
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  // On the last line find gives npos, and the huge length that results is cut off by substr at the
  // end of the text.
  std::string_view line = text.substr(start, text.find('\n', start) - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The place of the first key part beyond kMaxKeyParts on one line. Keys and
// table headers never span lines, so the dots outside strings and comments
// on a line bound how deep its keys nest; no catalogue or tabiya line comes
// near the bound (their values hold no floats).
std::optional<toml::source_position> too_many_key_parts(std::string_view text) {
  // A small state machine over the bytes. It tracks strings and comments only so far as needed to
  // tell which dots stand outside them.
  uint32_t line = 1, column = 0;
  int dots = 0;
  enum class In { Plain, Basic, Literal, MultiBasic, MultiLiteral, Comment } in = In::Plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" moves the column
    // by one although it takes two bytes.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++column;  // count code points
    if (ch == '\n') {
      ++line, column = 0, dots = 0;
      // One-line strings and comments end with the line even when unclosed; multi-line strings
      // carry on.
      if (in == In::Basic || in == In::Literal || in == In::Comment) in = In::Plain;
      continue;
    }
    switch (in) {
      case In::Plain:
        if (ch == '#') {
          in = In::Comment;
        } else if (ch == '"' || ch == '\'') {
          // Looks at three characters at once to tell """ from an empty string "". The two extra
          // quotes are then skipped, or they would be taken for the start of the closing mark.
          const bool multi = text.substr(i, 3) == (ch == '"' ? "\"\"\"" : "'''");
          in = ch == '"' ? (multi ? In::MultiBasic : In::Basic) : (multi ? In::MultiLiteral : In::Literal);
          if (multi) i += 2, column += 2;
        } else if (ch == '.' && ++dots > kMaxKeyParts) {
          return toml::source_position{line, column};
        }
        break;
      case In::Basic:
      case In::MultiBasic:
        // Skips the escaped character, so that \" doesn't close the string. A backslash before a
        // line break is left alone, because the break has to pass through the code above that
        // counts lines.
        if (ch == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i, ++column;
        } else if (ch == '"') {
          if (in == In::Basic) {
            in = In::Plain;
          } else if (text.substr(i, 3) == "\"\"\"") {
            while (i + 1 < text.size() && text[i + 1] == '"') ++i, ++column;  // up to two quotes may close with it
            in = In::Plain;
          }
        }
        break;
      // Literal strings have no escapes in TOML, so a backslash gets no special treatment here.
      case In::Literal:
      case In::MultiLiteral:
        if (ch == '\'') {
          if (in == In::Literal) {
            in = In::Plain;
          } else if (text.substr(i, 3) == "'''") {
            while (i + 1 < text.size() && text[i + 1] == '\'') ++i, ++column;
            in = In::Plain;
          }
        }
        break;
      case In::Comment: break;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<toml::table, std::string> parse_document(std::string_view text, const Ctx& c) {
  // Runs before the parser, so text with too many key parts on a line never reaches it.
  if (auto at = too_many_key_parts(text))
    return base::fail(c.at(toml::source_region{*at, *at, {}},
                           fmt::format("keys nested more than {} levels deep", kMaxKeyParts)));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string message(e.description());
    // toml++ words a key given twice as a redefinition; the user reads it
    // better as what it is.
    if (message.find("cannot redefine existing") != std::string::npos) {
      // Cuts the parser's lead-in up to the first colon: "Error while parsing X: cannot redefine
      // existing Y" becomes "duplicate key: cannot redefine existing Y".
      const std::size_t colon = message.find(": ");
      if (message.starts_with("Error while parsing") && colon != std::string::npos) message.erase(0, colon + 2);
      message = "duplicate key: " + message;
    }
    return base::fail(c.at(e.source(), message));
  }
}

ReadError Ctx::at(const toml::source_region& where, std::string_view message) const {
  const uint32_t line_no = where.begin.line;
  const uint32_t column = where.begin.column;
  // Positions count from 1, so a zero means the node has no place in the text and the message
  // stands alone.
  if (line_no == 0 || column == 0) return std::string(message);

  const std::string line = base::utf8_lossy(line_of(text_, line_no));
  // The marker lines up under the fault: tabs before it are kept as tabs.
  std::string lead;
  std::size_t pos = 0;
  uint32_t col = 1;
  // Walks the line by code points, not bytes, to match how columns are counted. The loop after it
  // pads with spaces when the fault lies past the end of the line.
  for (; col < column && pos < line.size(); ++col) lead += base::next_code_point(line, pos) == U'\t' ? '\t' : ' ';
  for (; col < column; ++col) lead += ' ';
  // Counts the code points from the fault to the end of the line, for a fault that runs on to
  // later lines.
  std::size_t rest = 0;
  for (std::size_t p = pos; p < line.size(); ++rest) base::next_code_point(line, p);
  // The end column is exclusive: columns 5 to 9 give four markers. A fault over several lines is
  // marked to the end of its first line, and an empty range still gets one marker.
  std::size_t width = 1;
  if (where.end.line == line_no && where.end.column > column)
    width = where.end.column - column;
  else if (where.end.line > line_no && rest > 0)
    width = rest;

  const std::string number = std::to_string(line_no);
  const std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", line_no, column, gutter,
                     number, line, gutter, lead, std::string(width, '^'), message);
}

// Names what was found, with the value where it is short; tables and arrays are named by kind
// alone, so an error never prints a whole structure.
std::string describe(const toml::node& v) {
  switch (v.type()) {
    case toml::node_type::string: return "string " + base::debug_quoted(v.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", v.as_integer()->get());
    case toml::node_type::floating_point: return base::describe_float(v.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", v.as_boolean()->get());
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::date: return fmt::format("datetime `{}`", streamed(v.as_date()->get()));
    case toml::node_type::time: return fmt::format("datetime `{}`", streamed(v.as_time()->get()));
    case toml::node_type::date_time: return fmt::format("datetime `{}`", streamed(v.as_date_time()->get()));
    case toml::node_type::none: break;
  }
  return "unit";
}

ReadError invalid_type(const Ctx& c, const toml::node& v, std::string_view expected) {
  return c.at(v.source(), fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// No conversion takes place: the integer 1 is refused where a text is expected.
R<void> read_text(const toml::node& v, std::string& out, Ctx& c) {
  const toml::value<std::string>* s = v.as_string();
  if (!s) return base::fail(invalid_type(c, v, "a string"));
  out = s->get();
  return {};
}

R<void> read_bool(const toml::node& v, bool& out, Ctx& c) {
  const toml::value<bool>* b = v.as_boolean();
  if (!b) return base::fail(invalid_type(c, v, "a boolean"));
  out = b->get();
  return {};
}

// Elements are checked one by one with read_text, so the error marks the wrong element and not the
// list.
R<void> read_texts(const toml::node& v, std::vector<std::string>& out, Ctx& c) {
  return read_list(v, out, c, read_text);
}

}  // namespace tutor::detail
