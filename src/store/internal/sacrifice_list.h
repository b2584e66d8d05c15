// The sacrifice list and histogram over the engine of a database
// (store/sacrifice_list.h says what each call does).
#pragma once

#include "store/sacrifice_list.h"

namespace zelk {
class Database;
}

namespace store {

Result<SacList> list_sacrifices_filtered(const zelk::Database& store, const SacFilter& filter);
Result<std::vector<OfferCount>> sacrifice_offer_histogram(const zelk::Database& store, const SacFilter& filter);

}  // namespace store
