/*
 * Builds the catalogue and tests pawn positions against it. Both builders refuse repeated ids,
 * compile each skeleton and pass it to add, which flattens the masks of both sides into code_
 * through lower. classify then walks the compiled entries in order, and side_passes reads each
 * side's stretch of code_. The layout lower writes and the order side_passes reads must change
 * together, since nothing in the array marks where a part begins.
 */
#include "tutor/catalogus.h"

#include <string>
#include <unordered_set>

#include "tutor/structuur.h"

namespace tutor {
namespace {

// The side test of ZijdeMasker::passes over masks lowered by
// Catalogus::lower: the forbidden mask, `aanwezig` masks, then `groepen`
// groups, each its size followed by its masks.
[[gnu::always_inline]] inline bool side_passes(const uint64_t* p, uint32_t aanwezig, uint32_t groepen,
                                               uint64_t pawns) {
  // With aanwezig 2 and groepen 1 the words are: forbidden, present, present, 2, group mask, group
  // mask. p moves past each part as it is read.
  if (pawns & *p++) return false;
  for (const uint64_t* end = p + aanwezig; p != end; ++p)
    if ((pawns & *p) == 0) return false;
  // A group holds when at least one of its masks meets no pawn, so an empty group fails the side.
  for (uint32_t g = 0; g < groepen; ++g) {
    const uint64_t n = *p++;
    bool vrij = false;
    for (uint64_t i = 0; i < n; ++i) vrij |= (pawns & p[i]) == 0;
    if (!vrij) return false;
    p += n;
  }
  return true;
}

}  // namespace

base::Result<Catalogus, TutorError> Catalogus::from_structures(std::vector<Structuur> structuren) {
  Catalogus c;
  c.structuren_.reserve(structuren.size());
  c.compiled_.reserve(structuren.size());
  std::unordered_set<std::string> seen;
  for (Structuur& s : structuren) {
    if (!seen.insert(s.id).second) return base::fail(TutorError::dubbele_id(s.id));
    const SkeletMatcher m = TRY(SkeletMatcher::compile(s.id, s.pionnen));
    c.add(std::move(s), m);
  }
  return c;
}

Catalogus Catalogus::from_texts(std::span<const EmbeddedFile> teksten) {
  Catalogus c;
  std::unordered_set<std::string> taken;
  for (const EmbeddedFile& f : teksten) {
    auto s = parse_structuur(f.tekst);
    if (!s || !taken.insert(s->id).second) continue;
    auto m = SkeletMatcher::compile(s->id, s->pionnen);
    if (m) c.add(std::move(*s), *m);
  }
  return c;
}

// Both vectors grow together, because classify uses an entry's index in compiled_ to find its
// texts in structuren_.
void Catalogus::add(Structuur s, const SkeletMatcher& m) {
  Compiled e;
  e.wit = lower(m.wit, code_);
  e.zwart = lower(m.zwart, code_);
  e.spiegel = s.spiegel;
  compiled_.push_back(e);
  structuren_.push_back(std::move(s));
}

Catalogus::Side Catalogus::lower(const ZijdeMasker& z, std::vector<uint64_t>& code) {
  // begin is taken before anything is appended, and is an index because code may move as later
  // entries make it grow.
  Side side{static_cast<uint32_t>(code.size()), static_cast<uint32_t>(z.aanwezig_maskers.size()),
            static_cast<uint32_t>(z.lijn_groepen.size())};
  code.push_back(z.verboden_masker);
  code.insert(code.end(), z.aanwezig_maskers.begin(), z.aanwezig_maskers.end());
  for (const std::vector<uint64_t>& groep : z.lijn_groepen) {
    code.push_back(groep.size());
    code.insert(code.end(), groep.begin(), groep.end());
  }
  return side;
}

std::vector<Herkenning> Catalogus::classify(uint64_t wit, uint64_t zwart) const {
  const uint64_t* code = code_.data();
  auto matches = [code](const Compiled& e, uint64_t w, uint64_t z) {
    return side_passes(code + e.wit.begin, e.wit.aanwezig, e.wit.groepen, w) &&
           side_passes(code + e.zwart.begin, e.zwart.aanwezig, e.zwart.groepen, z);
  };
  // Copying a hit out is kept off the walk, which then holds its state in
  // registers throughout.
  std::vector<Herkenning> hits;
  auto add = [this, &hits](std::size_t i, bool gespiegeld) __attribute__((noinline)) {
    // Positions seldom show more than a few structures: room for four at the
    // first hit spares the list's regrowth.
    if (hits.empty()) hits.reserve(4);
    hits.push_back(Herkenning{structuren_[i].id, structuren_[i].naam, gespiegeld});
  };
  // For the reversed test Black's turned pawns take White's place and the other way round, so the
  // same masks serve both tests. Turning once here spares doing it per entry.
  const uint64_t wit_gespiegeld = spiegel(wit), zwart_gespiegeld = spiegel(zwart);
  const Compiled* const begin = compiled_.data();
  const Compiled* const end = begin + compiled_.size();
  for (const Compiled* e = begin; e != end; ++e) {
    if (matches(*e, wit, zwart))
      add(e - begin, false);
    else if (e->spiegel && matches(*e, zwart_gespiegeld, wit_gespiegeld))
      add(e - begin, true);
  }
  return hits;
}

base::Result<std::vector<Herkenning>, TutorError> Catalogus::classify_fen(std::string_view fen) const {
  auto [wit, zwart] = TRY(pion_bitboards(fen));
  return classify(wit, zwart);
}

const Structuur* Catalogus::get(std::string_view id) const {
  // The result points into structuren_ and must not outlive the catalogue's entries.
  for (const Structuur& s : structuren_)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace tutor
