// The sacrifice routes' query values read into a scan configuration or a
// list filter. Reading never fails on a number: a value that is not a whole
// decimal number of the wanted type (letters, a fraction, blanks, a lone
// sign, a value out of range, a minus sign on an unsigned type) counts as
// absent and its default applies. Only a verdict that names none of the
// four fails the filter.
#pragma once

#include <string>

#include "base/result.h"
#include "server/router.h"
#include "store/sacrifice_list.h"
#include "store/sacrifice_scan.h"

namespace server {

// The scan route's keys: `mode` ("per_piece" exactly selects the per-piece
// floors `pawn_cp`, `minor_cp`, `rook_cp`, `queen_cp`, else `min_loss_cp`
// is the one floor), `sustain_plies`, `already_down_cp`, `append` (on only
// for "1"), `piece` (the first character, a–z upper-cased), `trade` (when
// not empty) and `trade_auto_floor` (off only for "0").
store::SacScanConfig sac_scan_config_from_query(const QueryMap& query);

// The list and histogram routes' keys: `verdict`, `min_rating`, `opening`,
// `piece`, `kind`, `square`, `eval_before_min`, `eval_before_max`,
// `swing_min`, `swing_max`, `material_min`, `material_max`, `tag`,
// `tagged_only` (on only for "1"), `trade`, `offset`, `limit`; then
// sac_filter_from.
store::SacFilterArgs sac_filter_args_from_query(const QueryMap& query);
base::Result<store::SacFilter, std::string> sac_filter_from_query(const QueryMap& query);

}  // namespace server
