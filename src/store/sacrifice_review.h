// Public header of store.
// The review side of the sacrifice finder, outside the scan: the candidates
// still waiting for an engine verdict and the saving of engine results (for
// the evaluation job), the user's verdict and tags on a candidate, and how
// often each tag is used. Each call runs in one store transaction of its
// own: reads see the last commit before they began and never wait; writes
// (a Db&) follow db.h's write contract, so the evaluation's saves, a scan's
// final write and the user's edits wait for each other.
//
// The user's verdict, where one is stored, is the candidate's effective
// verdict, also when it is "pending"; the evaluation only ever rewrites the
// candidate record, so a verdict or tag the user sets survives it and every
// rescan.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/db.h"
#include "store/error.h"
#include "store/sacrifice_records.h"

namespace store {

using KeyedSacrifice = std::pair<uint64_t, SacrificeHit>;

// A tag as stored and the number of candidates whose list holds it.
struct TagCount {
  std::string tag;
  uint64_t count = 0;
  bool operator==(const TagCount&) const = default;
};

// Every candidate whose effective verdict is pending, in key order.
Result<std::vector<KeyedSacrifice>> pending_sacrifices(const Db& db);

// Stores each record under its key, replacing what the key held, but only
// where the key still holds a candidate with the same fen_before,
// fen_after and fen_after_ply: a record whose candidate a later scan
// removed or rescanned with another window is passed over. All of them or,
// on a failure, none.
Result<void> save_sacrifice_evals(Db& db, std::span<const KeyedSacrifice> updates);

// Stores the user's verdict for (game, ply), replacing an earlier one; the
// key need not belong to a stored candidate.
Result<void> set_sacrifice_verdict(Db& db, uint32_t game_id, uint16_t ply, SacVerdict verdict);

// The tags as they will be stored, in the given order: each trimmed of
// Unicode white space, empty ones dropped, and a tag dropped when an
// earlier kept one equals it with ASCII letters compared case-blind.
std::vector<std::string> normalize_sacrifice_tags(std::span<const std::string> tags);

// Stores the normalised tags for (game, ply) and returns them; an empty
// list removes the key's tags.
Result<std::vector<std::string>> set_sacrifice_tags(Db& db, uint32_t game_id, uint16_t ply,
                                                    std::span<const std::string> tags);

// Every stored tag text with its count, largest count first, equal counts
// by the lower-cased text (bytewise).
Result<std::vector<TagCount>> sacrifice_tag_counts(const Db& db);

}  // namespace store
