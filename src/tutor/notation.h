// Dutch move notation (K, D queen, T rook, L bishop, P knight, with move
// numbers) turned into SAN texts for replay.
#pragma once

#include <string_view>
#include <vector>

#include "rules/san.h"

namespace tutor {

// The SAN moves of a move text, in order. Never fails: tokens that are
// neither moves nor bare move numbers (a result, a comment) stay in the list
// and make the replay fail there. Each white-space separated token loses its
// leading digits and then its leading full stops; a bare number gives no
// move. A first letter D, T, L or P becomes Q, R, B or N unless the token is
// castling; promotions "=D", "=T", "=L", "=P" are converted in every token.
std::vector<rules::San> nl_san_tokens(std::string_view text);

}  // namespace tutor
