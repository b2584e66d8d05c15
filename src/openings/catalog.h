// The `openings` module, on `core`, is the built-in ECO catalogue compiled
// into the program. It knows no game database and no files of the user; this
// header is its front.
//
// The built-in ECO opening catalogue: a lookup table from positions (Zobrist
// keys) to ECO code and name, built from the compiled-in texts on first use,
// so transpositions into a catalogued position are named whatever the move
// order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rules/san.h"

namespace openings {

// An ECO code and opening name.
struct Opening {
  std::string eco;
  std::string name;
  bool operator==(const Opening&) const = default;
};

// The catalogue entry of one position: the row with the most moves wins.
struct Entry {
  std::string eco;
  std::string name;
  uint16_t plies = 0;
};

// The table built from the texts.
struct Catalog {
  std::vector<Opening> openings;  // distinct (eco, name), sorted by eco then name
  std::unordered_map<uint64_t, Entry> by_key;

  // For classify, which replays every game of an unclassified database:
  // a bit per low key bits set for each key of by_key, so that most
  // positions are passed over without a lookup ...
  std::vector<uint64_t> key_filter;
  // ... and, per set of lasting marks (own pawns still on their start rank,
  // castling rights; a game only ever loses them), the fewest pieces of a
  // catalogued position whose marks are a subset; 255 when none is. A game
  // holding fewer pieces than that can reach no catalogued position, as
  // pieces are never added.
  std::vector<uint8_t> fewest_pieces;
  // ... and by_key once more as an open-addressed table of keys and indexes
  // into `openings`, a power of two in size and at most half full: a game
  // of the catalogue's lines finds a catalogued position at nearly every
  // early ply, and the node-based map made each of those a cache miss.
  struct Slot {
    uint64_t key = 0;
    uint32_t opening = 0;
    bool used = false;
  };
  std::vector<Slot> slots;
};

// Builds a catalogue from texts in the catalogue format. Only the build-once
// static calls it for the built-in texts; tests call it on small texts.
Catalog build(std::span<const std::string_view> texts);

// Every distinct opening of the built-in catalogue, sorted. Valid for the
// life of the process. The first call on any thread builds the catalogue;
// concurrent first callers wait for that one build.
const std::vector<Opening>& list();

// The opening of the last catalogued position a game passes through within
// its first 40 plies, given its move-index bytes.
std::optional<Opening> classify(std::span<const uint8_t> move_bytes);
std::optional<Opening> classify(const Catalog& catalog, std::span<const uint8_t> move_bytes);

// The opening of the catalogued FEN with the most catalogue plies (ties to
// the later FEN); FENs that do not parse are skipped.
std::optional<Opening> classify_fens(std::span<const std::string> fens);
std::optional<Opening> classify_fens(const Catalog& catalog, std::span<const std::string> fens);

// The moves of a movetext: white-space separated tokens, without move
// numbers ("1.", "1...") and tokens starting with a digit.
std::vector<rules::San> parse_sans(std::string_view movetext);

// {"eco", "name"}, and the list as an array in list order.
nlohmann::json to_json(const Opening& o);
nlohmann::json to_json(const std::vector<Opening>& list);

}  // namespace openings
