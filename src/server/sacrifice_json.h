// The JSON answers of the sacrifice routes, built from the store's results.
// Objects list their keys in ascending order (nlohmann::json keeps them
// sorted), as every answer the router assembles does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/sacrifice_list.h"
#include "store/sacrifice_review.h"

namespace server {

// A list row: every SacHitView field under its own name; `piece` a
// one-letter text, absent values null, `verdict` its word.
nlohmann::json to_json(const store::SacHitView& row);

// {"hits": [rows], "total": n}
nlohmann::json sacrifice_list_json(const store::SacList& list);
// {"combos": [{"count", "piece", "square"}]}
nlohmann::json offer_histogram_json(const std::vector<store::OfferCount>& combos);
// {"tags": [{"count", "tag"}]}
nlohmann::json tag_counts_json(const std::vector<store::TagCount>& counts);
// {"ok": true, "tags": [the stored list]}
nlohmann::json tags_stored_json(const std::vector<std::string>& tags);
// {"ok": true}
nlohmann::json verdict_stored_json();
// {"found": n}: the scan job's result, also after a cancel.
nlohmann::json scan_result_json(uint64_t found);

}  // namespace server
