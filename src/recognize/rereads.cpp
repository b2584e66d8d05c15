// The guided re-reading loop over the recognition client.
#include "recognize/rereads.h"

#include <set>
#include <utility>

#include "recognize/client.h"
#include "recognize/guided.h"

namespace recognize::client {

namespace {

using recognize::CellReading;
using recognize::Notation;
namespace guided = recognize::guided;

// One re-read of ply i from the position `fen`: the fresh candidates merged
// with the cell's first ones replace whatever the working cell held.
runtime::Task<base::Result<void, std::string>> refine_one(const std::string& fen, std::vector<CellReading>& working,
                                                         const std::vector<CellReading>& first, const Client& client,
                                                         const std::string& ply_url, const RereadSource& source,
                                                         Photograph& photo, std::size_t i, bool reconsider) {
  // The legal moves are listed before anything is sent, so a position that cannot be parsed ends
  // the loop without costing a request.
  auto legal = guided::legal_sans(fen);
  if (!legal) co_return base::fail(std::move(legal).error());
  recognize::PlyContext context;
  context.move_number = working[i].move_number;
  context.side = working[i].side;
  context.fen = fen;
  context.legal_sans = *std::move(legal);
  context.notation = Notation::Dutch;
  context.reconsider = reconsider;
  std::vector<recognize::Candidate> fresh =
      co_await fetch_ply_candidates(client, ply_url, photo, source.key, source.sheet, context);
  // Merging starts from the first reading, not from the working cell, so a ply that is re-read and
  // later reconsidered does not pile up candidates from both answers.
  working[i].candidates = guided::merge_candidates(std::move(fresh), first[i].candidates);
  co_return base::Result<void, std::string>{};
}

}  // namespace

runtime::Task<base::Result<void, std::string>> reread_loop(std::vector<CellReading>& working,
                                                          const std::vector<CellReading>& first,
                                                          const RereadSource& source,
                                                          const net::HttpClient& base) {
  // Room for one re-read and one reconsideration per ply plus a final pass that finds nothing: 40
  // plies give 81. It is a backstop, since the loop normally ends when no ply is chosen.
  const std::size_t limit = 2 * working.size() + 1;
  std::set<std::size_t> reread, reconsidered;
  const Client client = recognize_http_client(base);
  const std::string ply_url = ply_address(source.base_url);
  Photograph photo(source.image_base64, source.mime_type);

  for (std::size_t pass = 0; pass < limit; ++pass) {
    const guided::LatticePlan plan = guided::analyze(working, Notation::Dutch);
    const std::optional<std::size_t> chosen =
        guided::next_refinement(plan, working, source.refine_all, reread, guided::kThreshold);
    if (!chosen) break;
    const std::size_t i = *chosen;
    auto done = co_await refine_one(plan.fens[i], working, first, client, ply_url, source, photo, i, false);
    if (!done) co_return done;
    reread.insert(i);

    // The plan above predates the merge, so the replay is analysed again. A reach other than i
    // means this ply is not where it stops.
    const std::size_t reach = guided::analyze(working, Notation::Dutch).reach();
    if (reach != i) continue;
    // The re-read ply still blocks the replay: ask again from it backwards,
    // in reconsider mode, until the replay gets past it.
    for (std::size_t j = i + 1; j-- > 0;) {
      // For i = 2 the countdown visits 2, 1 and 0, so the blocking ply itself is asked first.
      // Plies reconsidered in an earlier pass are stepped over, not asked twice.
      if (reconsidered.contains(j)) continue;
      reconsidered.insert(j);
      // Taken from a new analysis because the previous step of this walk may have changed the
      // working candidates.
      const std::string fen = guided::analyze(working, Notation::Dutch).fens[j];
      auto again = co_await refine_one(fen, working, first, client, ply_url, source, photo, j, true);
      if (!again) co_return again;
      if (guided::analyze(working, Notation::Dutch).reach() > reach) {
        // The ply that freed the replay counts as re-read, which keeps later passes from choosing
        // it again.
        reread.insert(j);
        break;
      }
    }
  }
  co_return base::Result<void, std::string>{};
}

}  // namespace recognize::client
