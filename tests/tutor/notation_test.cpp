// Dutch move texts turned into SAN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/replay.h"
#include "tutor/notation.h"

namespace tutor {
namespace {

using Texts = std::vector<std::string>;

Texts texts_of(const std::vector<rules::San>& sans) {
  Texts out;
  for (const rules::San& s : sans) out.push_back(s.text());
  return out;
}

TEST(NlSanTokens, TokenTable) {
  struct Case {
    std::string text;
    Texts sans;
  };
  const Case cases[] = {
      {"1.e4 c6 2.d4 d5 3.Pc3 dxe4 4.Pxe4", {"e4", "c6", "d4", "d5", "Nc3", "dxe4", "Nxe4"}},
      {"12... Txe1+ 13.Kxe1", {"Rxe1+", "Kxe1"}},
      {"e8=D", {"e8=Q"}},
      {"exd8=P+", {"exd8=N+"}},
      {"4...Lf5", {"Bf5"}},
      {"b1=T c1=L Dd1 Ld2", {"b1=R", "c1=B", "Qd1", "Bd2"}},
      {"1.e4 e5 1-0", {"e4", "e5", "-0"}},
      {"0-0", {"-0"}},
      {"1…Lf5", {"…Lf5"}},  // only full stops go, not the ellipsis character
      {"O-O O-O-O+ O-O#", {"O-O", "O-O-O+", "O-O#"}},
      {"O-O=D", {"O-O=Q"}},  // castling keeps its first letter; promotions convert in every token
      {"Pf3 Nf3 Bb5 Qd1", {"Nf3", "Nf3", "Bb5", "Qd1"}},  // English SAN passes through
      {"Ke2 *", {"Ke2", "*"}},
      {"1.\u00a0e4\u2003e5\te4\n\r d4", {"e4", "e5", "e4", "d4"}},  // any Unicode white space separates
      {"12. 3... 44", {}},
      {" \t\n ", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts_of(nl_san_tokens(c.text)), c.sans) << c.text;
}

TEST(NlSanTokens, ReplaysAsALegalLine) {
  auto sans = nl_san_tokens("1.e4 c6 2.d4 d5 3.Pc3 dxe4 4.Pxe4 Lf5 5.Pg3 Lg6 6.h4 h6 7.Pf3 Pd7 8.h5 Lh7 9.Ld3 Lxd3 10.Dxd3");
  core::Replayed r = core::replay_mainline(sans);
  EXPECT_FALSE(r.error.has_value()) << r.error->text();
  EXPECT_EQ(r.position_infos.size(), 19u);

  auto result = nl_san_tokens("1.e4 e5 1-0");
  core::Replayed stopped = core::replay_mainline(result);
  ASSERT_TRUE(stopped.error.has_value());
  EXPECT_EQ(stopped.error->ply, 2u);
  EXPECT_EQ(stopped.error->san, "-0");
}

}  // namespace
}  // namespace tutor
