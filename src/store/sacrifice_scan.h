// Public header of store.
// The sacrifice scan: a material-only pass over every stored game that finds
// moves after which the player who moved stays materially down for a while.
// A window of plies qualifies when the mover's balance goes from above one
// threshold to at or below a loss floor; the move just before the window's
// largest single loss is the candidate. Optional filters keep only one
// offered piece, apply per-piece floors or require a trade pattern. The
// candidates replace (or are added to) the `sacrifices` table in one write
// transaction at the end; the user's verdicts and tags are never touched.
//
// Runs on one thread: one read transaction walks the games, then one write
// transaction stores what was found, also after a stop; that write follows
// db.h's write contract.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "store/db.h"
#include "store/error.h"

namespace store {

// The loss floors in centipawns; the mover's balance must reach minus the
// floor.
struct SacThresholds {
  struct General {
    int32_t floor = 300;
    bool operator==(const General&) const = default;
  };
  struct PerPiece {
    int32_t pawn = 80;
    int32_t minor = 250;  // knight and bishop
    int32_t rook = 120;
    int32_t queen = 300;
    bool operator==(const PerPiece&) const = default;
  };

  std::variant<General, PerPiece> value = General{};

  // The floor of a piece letter (a–z upper-cased first): per piece P, N/B,
  // R, Q; any other letter, the king included, the smallest of the four.
  int32_t floor_for(char32_t letter) const;
  // The floor a window must reach before any piece is known: the general
  // floor, or the smallest per-piece floor.
  int32_t onset_floor() const;

  bool operator==(const SacThresholds&) const = default;
};

struct SacScanConfig {
  uint32_t sustain_plies = 4;          // W: plies after the window's first ply
  int32_t already_down_cp = -150;      // the mover's balance before the window must exceed this
  bool append = false;                 // add new keys instead of replacing the table
  std::optional<char32_t> only_piece;  // keep only offers of this piece letter (upper case)
  std::optional<std::string> trade;    // a trade pattern; absent or empty: none
  bool trade_auto_floor = true;        // the onset floor comes from the pattern
  SacThresholds thresholds;

  bool operator==(const SacScanConfig&) const = default;
};

// Receives the number of games visited so far, the coming one included;
// false stops the walk before that game is scanned. Called on the scan's
// thread once per game: a job stores the count as its progress and answers
// false once its cancel flag is set; the scan then stores what it found.
using SacScanProgress = std::function<bool(uint64_t)>;

// A candidate's ply is the low 16 bits of its key, so only windows ending by
// this ply are considered: a longer game would wrap the ply and overwrite
// the key of a candidate early in the same game.
inline constexpr uint32_t kMaxKeyedPly = 65535;

// Scans every stored game in ascending id and stores the candidates;
// returns how many were stored (in append mode, keys already stored are
// passed over and not counted). A read or decode failure stores nothing; a
// failure while storing leaves the table as it was.
Result<uint64_t> scan_sacrifice_candidates(Db& db, const SacScanConfig& config, const SacScanProgress& progress);

// A window that passed the balance test, for the filters that follow it.
struct SacWindow {
  uint32_t start = 0;      // i, the window's first ply
  uint32_t end = 0;        // i + W, the ply after which the window ends
  uint32_t candidate = 0;  // s, the ply before the largest one-ply loss
  int32_t before = 0;      // the mover's balance after ply i − 1
  int32_t after = 0;       // the mover's balance after ply `end`
  bool mover_white = true;
};

// The windows of one game, given its balance list (entry k: White minus
// Black after ply k, entry 0 the start position). Each window that passes
// the balance test goes to `keep`; when keep answers true, the windows
// starting up to its end are skipped.
void for_each_sacrifice_window(std::span<const int32_t> balances, uint32_t sustain_plies, int32_t already_down_cp,
                               int64_t onset_floor, const std::function<bool(const SacWindow&)>& keep);

}  // namespace store
