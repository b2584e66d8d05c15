// Every line of the built-in ECO catalogue replays to the same move bytes
// and position identities as the straightforward reference replay.
#include <gtest/gtest.h>

#include <string_view>

#include "../core/replay_reference.h"
#include "openings/catalog.h"
#include "openings/eco_data.h"

namespace openings {
namespace {

TEST(EcoReplay, CatalogueLinesMatchReference) {
  std::size_t lines = 0;
  for (std::string_view text : kEcoTexts) {
    std::size_t pos = text.find('\n');  // the header line is skipped
    while (pos != std::string_view::npos && pos + 1 < text.size()) {
      const std::size_t end = text.find('\n', pos + 1);
      const std::string_view row = text.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1);
      pos = end;
      const std::size_t tab = row.rfind('\t');
      if (tab == std::string_view::npos) continue;
      const auto sans = parse_sans(row.substr(tab + 1));
      core::testing::expect_same_replay(sans);
      if (HasFatalFailure()) return;
      ++lines;
    }
  }
  EXPECT_GT(lines, 1000u);
}

}  // namespace
}  // namespace openings
