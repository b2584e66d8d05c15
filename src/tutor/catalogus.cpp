#include "tutor/catalogus.h"

#include <unordered_set>

namespace tutor {

base::Result<Catalogus, TutorError> Catalogus::from_structures(std::vector<Structuur> structuren) {
  Catalogus c;
  c.compiled_.reserve(structuren.size());
  std::unordered_set<std::string_view> seen;
  for (const Structuur& s : structuren) {
    if (!seen.insert(s.id).second) return base::fail(TutorError::dubbele_id(s.id));
    c.compiled_.push_back(Compiled{TRY(SkeletMatcher::compile(s.id, s.pionnen)), s.spiegel});
  }
  c.structuren_ = std::move(structuren);
  return c;
}

std::vector<Herkenning> Catalogus::classify(uint64_t wit, uint64_t zwart) const {
  std::vector<Herkenning> hits;
  for (std::size_t i = 0; i < compiled_.size(); ++i) {
    const Compiled& e = compiled_[i];
    bool gespiegeld;
    if (e.matcher.matches(wit, zwart))
      gespiegeld = false;
    else if (e.spiegel && matches_gespiegeld(e.matcher, wit, zwart))
      gespiegeld = true;
    else
      continue;
    hits.push_back(Herkenning{structuren_[i].id, structuren_[i].naam, gespiegeld});
  }
  return hits;
}

base::Result<std::vector<Herkenning>, TutorError> Catalogus::classify_fen(std::string_view fen) const {
  auto [wit, zwart] = TRY(pion_bitboards(fen));
  return classify(wit, zwart);
}

const Structuur* Catalogus::get(std::string_view id) const {
  for (const Structuur& s : structuren_)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace tutor
