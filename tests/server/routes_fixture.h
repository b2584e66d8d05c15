// The route tests' database: the main database of a StateFixture holding
// four known games, and helpers to add games behind the routes' back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "store/db.h"
#include "store/test_support.h"

namespace server::testing {

// Ids 0 to 3 in import order.
//   0  Carlsen - Nakamura   2020.01.01  1-0      2850/2780  C65  1.e4 (Ruy Lopez)
//   1  Nakamura - Caruana   2021.05.05  1/2-1/2  2780/2800  D37  1.d4
//   2  Anand - Carlsen      2019.03.03  0-1      2750/2860  B90  1.e4 (Najdorf)
//   3  Amateur - Club       2022.02.02  1-0      unrated    -    1.e4 with a comment, mate on move 4
inline constexpr std::string_view kGamesPgn =
    "[Event \"Tata\"]\n[Site \"Wijk\"]\n[Date \"2020.01.01\"]\n[Round \"1\"]\n[White \"Carlsen, Magnus\"]\n"
    "[Black \"Nakamura, Hikaru\"]\n[Result \"1-0\"]\n[WhiteElo \"2850\"]\n[BlackElo \"2780\"]\n[ECO \"C65\"]\n"
    "[Opening \"Ruy Lopez\"]\n\n1. e4 e5 2. Nf3 Nc6 3. Bb5 Nf6 1-0\n\n"
    "[Event \"Norway\"]\n[Date \"2021.05.05\"]\n[White \"Nakamura, Hikaru\"]\n[Black \"Caruana, Fabiano\"]\n"
    "[Result \"1/2-1/2\"]\n[WhiteElo \"2780\"]\n[BlackElo \"2800\"]\n[ECO \"D37\"]\n\n"
    "1. d4 d5 2. c4 e6 3. Nc3 Nf6 1/2-1/2\n\n"
    "[Event \"Zurich\"]\n[Date \"2019.03.03\"]\n[White \"Anand, Viswanathan\"]\n[Black \"Carlsen, Magnus\"]\n"
    "[Result \"0-1\"]\n[WhiteElo \"2750\"]\n[BlackElo \"2860\"]\n[ECO \"B90\"]\n[Opening \"Sicilian\"]\n\n"
    "1. e4 c5 2. Nf3 d6 3. d4 cxd4 4. Nxd4 Nf6 5. Nc3 a6 0-1\n\n"
    "[Event \"Club\"]\n[Date \"2022.02.02\"]\n[White \"Amateur\"]\n[Black \"Club\"]\n[Result \"1-0\"]\n\n"
    "1. e4 {king pawn} e5 2. Qh5 Nc6 3. Bc4 Nf6 4. Qxf7# 1-0\n";

inline constexpr std::string_view kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
inline constexpr std::string_view kAfterE4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";

// The state with the four games in its main database.
struct GamesFixture : StateFixture {
  GamesFixture() { store::testing::import_text(*state->db(), std::string(kGamesPgn)); }

  // The ids of a game list answer, in order.
  static std::vector<uint32_t> ids(const json& answer) {
    std::vector<uint32_t> out;
    for (const auto& row : answer["games"]) out.push_back(row["id"].get<uint32_t>());
    return out;
  }
  // The explorer's answer for the start position over the active database.
  json explore_start() { return ok("POST", "/api/explore", json{{"fen", kStartFen}}); }
};

}  // namespace server::testing
