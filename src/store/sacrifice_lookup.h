// Reads shared by the sacrifice operations inside one transaction: a
// candidate's stored user verdict and tag list, looked up by its key in the
// open `sac_verdict` and `sac_tags` tables. An entry that does not decode is
// an Encoding error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/error.h"
#include "store/sacrifice_records.h"
#include "zelk/table.h"
#include "zelk/types.h"

namespace store {

template <class Table>
Result<std::optional<SacVerdict>> read_user_verdict(const Table& verdicts, uint64_t key) {
  auto guard = TRY(verdicts.get(key));
  if (!guard) return std::optional<SacVerdict>();
  return std::optional<SacVerdict>(TRY(decode_sac_verdict(TRY(guard->value()))));
}

// The candidate's tags; empty when the key has none.
template <class Table>
Result<std::vector<std::string>> read_tags(const Table& tags, uint64_t key) {
  auto guard = TRY(tags.get(key));
  if (!guard) return std::vector<std::string>();
  return TRY(decode_tag_list(TRY(guard->value())));
}

}  // namespace store
