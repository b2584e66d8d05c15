// The sacrifice review over the engine of a database
// (store/sacrifice_review.h says what each call does).
#pragma once

#include "store/sacrifice_review.h"

namespace zelk {
class Database;
}

namespace store {

Result<std::vector<KeyedSacrifice>> pending_sacrifices(const zelk::Database& store);
Result<void> save_sacrifice_evals(const zelk::Database& store, std::span<const KeyedSacrifice> updates);
Result<void> set_sacrifice_verdict(const zelk::Database& store, uint32_t game_id, uint16_t ply, SacVerdict verdict);
Result<std::vector<std::string>> set_sacrifice_tags(const zelk::Database& store, uint32_t game_id, uint16_t ply,
                                                    std::span<const std::string> tags);
Result<std::vector<TagCount>> sacrifice_tag_counts(const zelk::Database& store);

}  // namespace store
