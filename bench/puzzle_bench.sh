#!/usr/bin/env bash
# Puzzle collection benchmarks on ROWS generated rows (default 4,000,000):
#   1. counting lines and reading rows of the zstd and gzip files
#      (bench/puzzle_csv_bench) against `zstd -dc | wc -l` and
#      `zcat | wc -l` on the same files;
#   2. the import through the job's steps (marolin-tool puzzle-import:
#      count, private copy, batched import) with its rate, the time of each
#      phase and the peak RSS, then the puzzle check;
#   3. draws, facets and the search through a position on that database
#      (bench/puzzle_query_bench).
#   bench/puzzle_bench.sh [ROWS] [WORKDIR]
# The puzzles come from the positions of a generated game database of
# 100,000 games, made once in WORKDIR. MAROLIN_BUILD names the build folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
rows="${1:-4000000}"
work="${2:-/tmp/marolin-puzzle-bench}"
build="${MAROLIN_BUILD:-$here/../build}"
tool="$build/tools/marolin-tool/marolin-tool"
mkdir -p "$work"
games="$work/games-100000.zelk"
if [[ ! -f "$games" ]]; then
  "$tool" pgn-gen --games 100000 --seed 7 > "$work/games.pgn"
  "$tool" import "$games.tmp" "$work/games.pgn" --quiet
  mv "$games.tmp" "$games"
  rm -f "$work/games.pgn"
fi
zst="$work/puzzles-$rows.csv.zst"
gz="$work/puzzles-$rows.csv.gz"
[[ -f "$zst" ]] || "$tool" puzzle-gen --db "$games" --rows "$rows" --seed 1 --zstd > "$zst"
[[ -f "$gz" ]] || "$tool" puzzle-gen --db "$games" --rows "$rows" --seed 1 --gzip > "$gz"
ls -l "$zst" "$gz"
echo "decoded bytes: $(zstd -dc "$zst" | wc -c)"

pipe() {  # label, command: the best of three runs
  local best=""
  for _ in 1 2 3; do
    local t
    t=$( { /usr/bin/time -f "%e" bash -c "$2" > /dev/null; } 2>&1 )
    if [[ -z "$best" ]] || awk "BEGIN { exit !($t < $best) }"; then best="$t"; fi
  done
  echo "$1: $best s"
}
pipe "zstd -dc | wc -l" "zstd -dc '$zst' | wc -l"
pipe "zcat | wc -l" "zcat '$gz' | wc -l"
for file in "$zst" "$gz"; do
  echo "== $(basename "$file")"
  MAROLIN_PUZZLE_CSV="$file" "$build/bench/puzzle_csv_bench" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_min_time=1
done

db="$work/puzzles-$rows.zelk"
rm -f "$db"
/usr/bin/time -f "puzzle-import: %e s, peak RSS %M KiB" "$tool" puzzle-import "$db" "$zst"
/usr/bin/time -f "puzzle-check: %e s" "$tool" puzzle-check "$db"
MAROLIN_PUZZLE_DB="$db" "$build/bench/puzzle_query_bench" --benchmark_min_time=2
