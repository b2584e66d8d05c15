// The compiled structure catalogue: entries with their skeletons compiled
// once, asked which structures a position shows (as it stands or with the
// colours reversed) and which entry has an id.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tutor/embedded.h"
#include "tutor/error.h"
#include "tutor/records.h"
#include "tutor/skelet.h"

namespace tutor {

// One classification hit.
struct Herkenning {
  std::string id;
  std::string naam;
  bool gespiegeld = false;  // recognised with the colours reversed
  friend bool operator==(const Herkenning&, const Herkenning&) = default;
};

// Ordered entries with unique ids (exact text). Built whole and never
// changed, so one catalogue may be read from any number of threads at once.
class Catalogus {
 public:
  // Builds from entries in the given order. Stops at the first repeated id
  // (DubbeleId, found before that entry's skeleton is compiled) or the first
  // skeleton that does not compile.
  static base::Result<Catalogus, TutorError> from_structures(std::vector<Structuur> structuren);

  // Builds from entry texts in the given order (a user's files first, then
  // the built-in ones, puts the user's entry in place of a built-in one with
  // its id). Never fails: a text that does not read is skipped; an id already
  // taken is skipped, and an id is taken once seen, also when that entry is
  // then skipped because its skeleton does not compile.
  static Catalogus from_texts(std::span<const EmbeddedFile> teksten);

  // The hits in catalogue order, each entry at most once: the normal test
  // first, and only when it fails and the entry allows it, the
  // colour-reversed test.
  std::vector<Herkenning> classify(uint64_t wit_pionnen, uint64_t zwart_pionnen) const;
  base::Result<std::vector<Herkenning>, TutorError> classify_fen(std::string_view fen) const;

  // The entry with exactly this id, or nullptr.
  const Structuur* get(std::string_view id) const;

  const std::vector<Structuur>& structuren() const { return structuren_; }

 private:
  // An entry's skeleton as classify walks it: both sides' masks laid out in
  // one array shared by all entries (per side the forbidden mask, then the
  // masks that must meet a pawn, then each file group as its size followed
  // by its masks), so the walk reads memory in order and follows no pointers.
  struct Side {
    uint32_t begin = 0;
    uint32_t aanwezig = 0;
    uint32_t groepen = 0;
  };
  struct Compiled {
    Side wit, zwart;
    bool spiegel = false;
  };

  static Side lower(const ZijdeMasker& z, std::vector<uint64_t>& code);
  void add(Structuur s, const SkeletMatcher& m);

  std::vector<Structuur> structuren_;
  std::vector<Compiled> compiled_;  // parallel to structuren_
  std::vector<uint64_t> code_;
};

}  // namespace tutor
