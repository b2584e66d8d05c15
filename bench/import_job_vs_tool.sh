#!/usr/bin/env bash
# The PGN import job through dispatch (bench/import_job_bench.cpp: claim,
# count, spawn, poll /api/import/progress) against `marolin-tool import`
# on the same generated file in one run, alternating the two ROUNDS times
# (default 2) so that a change of machine load falls on both. Prints each
# run's games per second and the job's share of the tool's rate, best
# against best and median against median.
#   bench/import_job_vs_tool.sh [GAMES] [WORKDIR]      (default 100000, /tmp/marolin-bench)
# MAROLIN_BUILD names the build folder (default: build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
games="${1:-100000}"
work="${2:-/tmp/marolin-bench}"
build="${MAROLIN_BUILD:-$here/../build}"
tool="$build/tools/marolin-tool/marolin-tool"
bench="$build/bench/import_job_bench"
pgn="$work/games-$games.pgn"
mkdir -p "$work"
[[ -f "$pgn" ]] || MAROLIN_TOOL="$tool" "$here/gen_pgn.sh" "$pgn" "$games" 1
echo "== $games games ($(stat -c %s "$pgn") bytes of PGN), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

tool_rates=()
job_rates=()
for round in $(seq "${ROUNDS:-2}"); do
  rm -f "$work/tool.zelk" "$work/tool.puzzles.zelk"
  t0=$(date +%s.%N)
  "$tool" import "$work/tool.zelk" "$pgn" --quiet > /dev/null
  t1=$(date +%s.%N)
  rate=$(awk -v g="$games" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", g / (b - a) }')
  tool_rates+=("$rate")
  echo "round $round: marolin-tool import   $rate games/s"
  rm -f "$work/tool.zelk"
  rate=$(MAROLIN_BENCH_PGN="$pgn" MAROLIN_BENCH_DIR="$work" "$bench" --benchmark_format=json 2> /dev/null |
    python3 -c 'import json, sys; print(round(json.load(sys.stdin)["benchmarks"][0]["games_per_s"]))')
  job_rates+=("$rate")
  echo "round $round: import job (dispatch)  $rate games/s"
done
best() { printf '%s\n' "$@" | sort -n | tail -1; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for kind in best median; do
  t=$($kind "${tool_rates[@]}")
  j=$($kind "${job_rates[@]}")
  awk -v k="$kind" -v j="$j" -v t="$t" \
    'BEGIN { printf "%s: job %d games/s, tool %d games/s: job at %.1f%% of the tool\n", k, j, t, 100 * j / t }'
done
