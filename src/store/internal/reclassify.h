// Opening reclassification over the engine of a database
// (store/reclassify.h says what each call does).
#pragma once

#include "store/reclassify.h"

namespace zelk {
class Database;
}

namespace store {

Result<ReclassifyResult> reclassify_openings(const zelk::Database& store, const ReclassifyProgress& progress);
Result<void> rebuild_eco_index(const zelk::Database& store);

}  // namespace store
