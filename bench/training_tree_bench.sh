#!/usr/bin/env bash
# The training tree of one player with PLAYER_GAMES generated games (default
# 2,000; the player has White in every other game) against a reference
# database of REF_GAMES games (default 1,000,000), two levels as the page
# asks for them, with peak RSS.
#   bench/training_tree_bench.sh [PLAYER_GAMES] [REF_GAMES] [WORKDIR]
# MAROLIN_BUILD names the build folder (default: build). The reference is
# WORKDIR/query-REF_GAMES.zelk, imported when missing (as
# bench/db_query_bench.sh does), or MAROLIN_BENCH_SOURCE, a database read in
# place: opened read-only, whatever an open writes stays in memory.
# The program first prints its first and second request (a fresh process's
# cold start against the repeated runs); MAROLIN_BENCH_COLD_PROBE=1 prints
# the reference explorer's start position and 1.e4, each twice, instead.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
player_games="${1:-2000}"
ref_games="${2:-1000000}"
work="${3:-/tmp/marolin-bench}"
build="${MAROLIN_BUILD:-$here/../build}"
tool="$build/tools/marolin-tool/marolin-tool"
bench="$build/bench/training_tree_bench"
player="Bench Player"
mkdir -p "$work"

ref="$work/query-$ref_games.zelk"
in_place=0
if [[ -n "${MAROLIN_BENCH_SOURCE:-}" ]]; then
  ref="$MAROLIN_BENCH_SOURCE"
  in_place=1
elif [[ ! -f "$ref" ]]; then
  MAROLIN_TOOL="$tool" "$here/gen_pgn.sh" "$work/query-$ref_games.pgn" "$ref_games" 1
  "$tool" import "$ref.tmp" "$work/query-$ref_games.pgn"
  mv "$ref.tmp" "$ref"
fi

# The player's games: another seed of the same generator, the player put in
# as White in even games and as Black in odd ones.
user="$work/player-$player_games.zelk"
if [[ ! -f "$user" ]]; then
  MAROLIN_TOOL="$tool" "$here/gen_pgn.sh" "$work/player-$player_games.raw.pgn" "$player_games" 7
  awk -v p="$player" '
    /^\[Event / { n++ }
    /^\[White / && n % 2 == 1 { print "[White \"" p "\"]"; next }
    /^\[Black / && n % 2 == 0 { print "[Black \"" p "\"]"; next }
    { print }' "$work/player-$player_games.raw.pgn" > "$work/player-$player_games.pgn"
  "$tool" import "$user.tmp" "$work/player-$player_games.pgn"
  mv "$user.tmp" "$user"
fi

MAROLIN_BENCH_USER_DB="$user" MAROLIN_BENCH_DB="$ref" MAROLIN_BENCH_PLAYER="$player" \
  MAROLIN_BENCH_IN_PLACE=$in_place /usr/bin/time -f "training tree: peak RSS %M KiB" \
  "$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=false "${@:4}"
