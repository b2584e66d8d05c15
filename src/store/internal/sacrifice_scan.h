// The sacrifice scan over the engine of a database (store/sacrifice_scan.h
// says what it does).
#pragma once

#include "store/sacrifice_scan.h"

namespace zelk {
class Database;
}

namespace store {

Result<uint64_t> scan_sacrifice_candidates(const zelk::Database& store, const SacScanConfig& config,
                                           const SacScanProgress& progress);

}  // namespace store
