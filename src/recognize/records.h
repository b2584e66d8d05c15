// What the recognition server and this program say to each other, and the
// per-ply cell readings the rest of the module works on. Replies are only
// read and requests only written. Replies are read strictly: one JSON value
// and nothing after it but white space, keys in any order, unknown keys
// skipped, a known key at most once, and instead of an object an array of
// the record's values in field order (optional values may be left off the
// end). A reply that breaks a rule anywhere is refused whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "recognize/error.h"

namespace recognize {

// Whose move a ply is; written "white" and "black".
enum class Side : uint8_t { White = 0, Black = 1 };
// The piece letters the sheet is written in; written "dutch" and "english".
enum class Notation : uint8_t { Dutch = 0, English = 1 };

std::string_view side_name(Side s);
std::string_view notation_name(Notation n);

// One possible reading of one cell. Fields: `san` (required text), the move
// as written, not yet matched against anything; `confidence` (required, any
// JSON number, narrowed to 32 bits). A list of candidates is best first.
struct Candidate {
  std::string san;
  float confidence = 1.0f;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// One line of the sheet: `move_number` (required, an unsigned 32-bit
// integer written without fraction or exponent), `white` and `black`
// (optional; null or absent means nothing was read).
struct RowReading {
  uint32_t move_number = 0;
  std::optional<std::string> white;
  std::optional<std::string> black;
  friend bool operator==(const RowReading&, const RowReading&) = default;
};

// The reading of one ply (one cell). Never read or written as JSON.
struct CellReading {
  uint32_t move_number = 0;
  Side side = Side::White;
  std::vector<Candidate> candidates;  // best first; empty when nothing was read
  bool needs_reread = false;          // asks the guided mode to re-read the cell first
  friend bool operator==(const CellReading&, const CellReading&) = default;
};

// The reply to a whole-sheet reading: `rows` (required), in any order.
struct RecognizeResponse {
  std::vector<RowReading> rows;

  static base::Result<RecognizeResponse, Error> parse(std::string_view body);

  // One cell per ply, White's before Black's, lines by ascending move
  // number. Rows with equal numbers merge side by side, the first reading in
  // reply order winning; readings are kept exactly as received, each as one
  // candidate of confidence 1.0; cells without a reading at the end are
  // dropped, those before the last reading stay. Missing move numbers leave
  // no trace. Cannot fail.
  std::vector<CellReading> to_cells() const;
};

// The reply to a single-ply re-read: `candidates` (required, may be empty).
struct RecognizePlyResponse {
  std::vector<Candidate> candidates;

  static base::Result<RecognizePlyResponse, Error> parse(std::string_view body);
};

// What the server is told about the ply it re-reads.
struct PlyContext {
  uint32_t move_number = 0;
  Side side = Side::White;
  std::string fen;                     // the position before the ply
  std::vector<std::string> legal_sans; // SAN of its legal moves
  Notation notation = Notation::Dutch;
  bool reconsider = false;
};

// The body of a single-ply re-read.
struct RecognizePlyRequest {
  std::string image_base64;  // standard alphabet, padded
  std::string mime_type;
  PlyContext context;

  // Compact JSON, keys in field order (image_base64, mime_type, context;
  // move_number, side, fen, legal_sans, notation, reconsider).
  std::string to_json() const;

  // The same body for an image already written as a JSON string (quotes
  // included): a photograph that goes out with many re-reads is escaped
  // once for all of them.
  static std::string to_json(std::string_view image_json, std::string_view mime_type, const PlyContext& context);
};

}  // namespace recognize
