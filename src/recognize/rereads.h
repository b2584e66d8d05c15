// The guided mode's re-reading loop: plies that look doubtful are read
// again one at a time, each with the position before it and its legal
// moves, until nothing doubtful with a known position is left. When a
// re-read leaves the replay stuck at the ply it re-read, earlier plies are
// asked again in reconsider mode, walking back until the replay gets past
// it. Each ply is chosen at most once and reconsidered at most once, so a
// sheet of n plies costs at most 2n requests.
//
// Thread contract: one task of one recognition; every request is awaited
// before the next is sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/http_client.h"
#include "recognize/preprocess.h"
#include "recognize/records.h"
#include "runtime/runtime.h"

namespace recognize::client {

// What the loop needs of the recognition besides the readings.
struct RereadSource {
  const recognize::preprocess::Sheet* sheet = nullptr;  // none: every re-read sends the photograph
  std::string image_base64;
  std::string mime_type;
  std::string base_url;
  std::optional<std::string> key;
  bool refine_all = false;
};

// Re-reads plies until nothing is left to choose; `working` ends with the
// merged candidates. Fails only when a position's legal moves cannot be
// listed ("invalid FEN: ...").
runtime::Task<base::Result<void, std::string>> reread_loop(std::vector<recognize::CellReading>& working,
                                                          const std::vector<recognize::CellReading>& first,
                                                          const RereadSource& source,
                                                          const net::HttpClient& base);

}  // namespace recognize::client
