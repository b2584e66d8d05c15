// PGN streams for tests of anything that cuts a stream into games: tricky
// boundaries, and random text made of the pieces PGN is made of.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace pgn::testing {

// Inputs whose game boundaries are easy to get wrong for anything that
// cuts a stream into games without reading them in full.
inline const char* const kTrickyStreams[] = {
    "",
    " \r\n%only an escape line\n",
    "[Event \"A\"]\n[White \"W\"]\n\n1. e4 e5 2. Nf3 1-0\n",
    "e4 e5 1-0 d4 d5 0-1 c4 *",                                      // no tags
    "{ 1-0 [Event \"x\"] * } e4 1-0\n[Event \"B\"]\n d4 *",           // results inside a comment
    "e4 ; 1-0 here\n e5 1/2-1/2 ;1-0\n*",                            // and inside ";" comments
    "%1-0 escaped\n[Event \"A\"] e4 1-0\n%[Event \"x\"] 0-1\n e5 *",  // and on escape lines
    "[White \"A\"] e4 [Black \"B\"] e5 1-0 [White \"C\"] *",         // tag lines inside movetext
    "[Event \"a \\\" 1-0 ] *\"] e4 * [Eve\nnt \"v\"\n] *",           // a quoted "]" and result
    "[Event \"A\"]\r\n\r\n1. e4 e5 1-0\r\n\r\n[Event \"B\"]\r\n1. d4 *\r\n",
    "\xEF\xBB\xBF%esc\n[Event \"A\"] e4 1-0 e5 *",
    "e4 1-0{c}e5 0-1(d4)*;x\n*$1 1-0\t* *",                          // results right before delimiters
    "1. e4 1-0 }",                                                    // a stray "}" is one more game
    "1-0* 0-1 1-0x e4 *",                                             // results glued to text
    "[Event \"A\"] e4 1-0 [Event \"B\"] 1. d4 {unterminated 1-0",     // the stream ends mid-game
    "[Event \"A\"] e4 1-0 [Event \"B\"] 1. d4 (1... d5",
    // junk between games (control bytes), ending a line or not, with an
    // escape line inside the run, and a DOS end-of-file byte at the end
    "[Event \"A\"] e4 1-0\x02\x02\x01\v\n%esc\n \x7f\t[Event \"B\"] d4 *\r\n\x1a",
    "\x02\x02\n%[Event \"x\"]\n\x1b[Event \"C\"] e4 1-0\v\v%not an escape line\n*",
    "e4 \x02 e5 1-0",                                                // junk inside a game is a token
};

// Random text built from the pieces PGN is made of, in any order.
inline std::string random_pgn(std::mt19937& rng, std::size_t pieces) {
  static const std::string_view kPieces[] = {"e4 ", "e5 ", "Nf3 ", "1. ", "2... ", "(", ")", "{", "}", "{note} ", "$1 ",
                                  "; rest\n", "\n%esc\n", "%", "[", "]", "\"", "\\", "[Event \"x\"]\n", "1-0 ",
                                  "* ", "1-0", "*", "\xe9", "\xEF\xBB\xBF", "\t", "\r\n", "\n", "!?",
                                  std::string_view("\0\0", 2), "\x1a", "\v"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) out += kPieces[pick(rng)];
  return out;
}

}  // namespace pgn::testing
