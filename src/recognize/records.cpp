/*
 * Reads the recognition server's replies into records, turns a whole-sheet reply into per-ply
 * cells, and writes the body of a re-read request. A reply passes through two stages, strict JSON
 * parsing and then the field tables, and a fault in either comes back as a BadReply error with its
 * text. Requests are appended piece by piece to one string, so the order of the statements is the
 * order of the keys.
 */
#include "recognize/records.h"

#include <algorithm>
#include <array>

#include "base/json_text.h"
#include "recognize/record_reader.h"
#include "recognize/strict_json.h"

namespace recognize {
namespace {

using strict::Field;
using strict::Value;

base::Result<Candidate, std::string> read_candidate(const Value& v) {
  Candidate c;
  // The readers write into the local record through reference captures, so the table may only be
  // used while that record is in scope. Table order is also the array form's order: ["e4", 0.9]
  // reads as san, then confidence.
  const std::array<Field, 2> fields{{
      {"san", true, [&](const Value& x) -> strict::ReadResult { c.san = TRY(strict::read_string(x)); return {}; }},
      {"confidence", true,
       [&](const Value& x) -> strict::ReadResult { c.confidence = TRY(strict::read_f32(x)); return {}; }},
  }};
  TRY_VOID(strict::read_record(v, "Candidate", fields));
  return c;
}

base::Result<RowReading, std::string> read_row(const Value& v) {
  RowReading r;
  // The required field stands first so that short arrays work: [12, "e4"] gives move 12 with
  // White's reading and leaves black empty.
  const std::array<Field, 3> fields{{
      {"move_number", true,
       [&](const Value& x) -> strict::ReadResult { r.move_number = TRY(strict::read_u32(x)); return {}; }},
      {"white", false,
       [&](const Value& x) -> strict::ReadResult { r.white = TRY(strict::read_optional_string(x)); return {}; }},
      {"black", false,
       [&](const Value& x) -> strict::ReadResult { r.black = TRY(strict::read_optional_string(x)); return {}; }},
  }};
  TRY_VOID(strict::read_record(v, "RowReading", fields));
  return r;
}

Error bad_reply(std::string text) { return Error{ErrorCode::BadReply, std::move(text)}; }

}  // namespace

std::string_view side_name(Side s) { return s == Side::White ? "white" : "black"; }
std::string_view notation_name(Notation n) { return n == Notation::Dutch ? "dutch" : "english"; }

base::Result<RecognizeResponse, Error> RecognizeResponse::parse(std::string_view body) {
  auto tree = strict::parse_strict(body);
  if (!tree) return base::fail(bad_reply(std::move(tree).error()));
  RecognizeResponse out;
  const std::array<Field, 1> fields{{
      {"rows", true,
       [&](const Value& x) -> strict::ReadResult {
         out.rows = TRY(strict::read_array<RowReading>(x, read_row));
         return {};
       }},
  }};
  // Shape faults from any depth arrive here as plain text, since a failing row ends read_array and
  // with it the outer record; no partly read reply gets out.
  if (auto r = strict::read_record(*tree, "RecognizeResponse", fields); !r) return base::fail(bad_reply(r.error()));
  return out;
}

base::Result<RecognizePlyResponse, Error> RecognizePlyResponse::parse(std::string_view body) {
  auto tree = strict::parse_strict(body);
  if (!tree) return base::fail(bad_reply(std::move(tree).error()));
  RecognizePlyResponse out;
  const std::array<Field, 1> fields{{
      {"candidates", true,
       [&](const Value& x) -> strict::ReadResult {
         out.candidates = TRY(strict::read_array<Candidate>(x, read_candidate));
         return {};
       }},
  }};
  if (auto r = strict::read_record(*tree, "RecognizePlyResponse", fields); !r)
    return base::fail(bad_reply(r.error()));
  return out;
}

std::vector<CellReading> RecognizeResponse::to_cells() const {
  // Sorts a copy because the method is const. Its strings can then be moved out below without
  // touching the reply's own rows.
  std::vector<RowReading> sorted = rows;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RowReading& a, const RowReading& b) { return a.move_number < b.move_number; });
  // Merge runs of one move number: per side, the first reading in reply
  // order wins (the stable sort kept that order within a run).
  std::vector<RowReading> merged;
  for (RowReading& row : sorted) {
    // Sorting made equal numbers adjacent, so comparing with the last merged row is enough. Rows 2
    // (Nf3, none), 1 (e4, e5), 2 (Nc3, Nc6) merge to 1 (e4, e5), 2 (Nf3, Nc6).
    if (!merged.empty() && merged.back().move_number == row.move_number) {
      RowReading& into = merged.back();
      if (!into.white) into.white = std::move(row.white);
      if (!into.black) into.black = std::move(row.black);
      continue;
    }
    merged.push_back(std::move(row));
  }
  std::vector<CellReading> cells;
  cells.reserve(merged.size() * 2);
  auto cell = [&](uint32_t number, Side side, std::optional<std::string>& reading) {
    CellReading c;
    c.move_number = number;
    c.side = side;
    // An absent reading still makes a cell, with no candidates, so later plies keep their place.
    // An empty string is a reading and does get a candidate.
    if (reading) c.candidates.push_back(Candidate{std::move(*reading), 1.0f});
    cells.push_back(std::move(c));
  };
  for (RowReading& row : merged) {
    cell(row.move_number, Side::White, row.white);
    cell(row.move_number, Side::Black, row.black);
  }
  while (!cells.empty() && cells.back().candidates.empty()) cells.pop_back();
  // Only the tail has been trimmed: with White's last move read and Black's absent, Black's cell
  // is gone, while an empty cell between two readings remains. If nothing was read at all, the
  // result is empty.
  return cells;
}

std::string RecognizePlyRequest::to_json() const {
  std::string image;
  // The two extra bytes are for the quotes; base64's alphabet holds nothing that JSON must escape.
  image.reserve(image_base64.size() + 2);
  base::json_text::append_string(image, image_base64);
  return to_json(image, mime_type, context);
}

std::string RecognizePlyRequest::to_json(std::string_view image_json, std::string_view mime_type,
                                         const PlyContext& context) {
  std::string out;
  // An estimate that spares regrowth around a large image. Ten bytes a move cover the quotes, a
  // comma and seven characters of SAN; longer text merely makes the string grow.
  out.reserve(image_json.size() + context.fen.size() + context.legal_sans.size() * 10 + 160);
  out += "{\"image_base64\":";
  // Goes in unescaped, so the caller must pass a complete JSON string with its quotes; bare base64
  // here would make the whole body invalid.
  out += image_json;
  out += ",\"mime_type\":";
  base::json_text::append_string(out, mime_type);
  out += ",\"context\":{\"move_number\":";
  out += std::to_string(context.move_number);
  out += ",\"side\":";
  base::json_text::append_string(out, side_name(context.side));
  out += ",\"fen\":";
  base::json_text::append_string(out, context.fen);
  out += ",\"legal_sans\":[";
  for (std::size_t i = 0; i < context.legal_sans.size(); ++i) {
    if (i > 0) out += ',';
    base::json_text::append_string(out, context.legal_sans[i]);
  }
  out += "],\"notation\":";
  base::json_text::append_string(out, notation_name(context.notation));
  out += ",\"reconsider\":";
  out += context.reconsider ? "true" : "false";
  out += "}}";
  return out;
}

}  // namespace recognize
