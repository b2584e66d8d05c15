#!/usr/bin/env bash
# The Puzzles page in Chromium against the program core (`marolin-tool
# serve`) on a large puzzle database: a new puzzle (click on "🧩 Puzzel" to
# the setup move shown), a theme tag in the filter dialog (click to the new
# theme list) and the puzzles through a position (click on "Zoek" to the
# hits listed), each beside the bare route answer it waits for
# (bench/puzzles_page_bench.js).
#   bench/puzzles_page_bench.sh [ROWS] [ROUNDS] [WORKDIR]
# ROWS puzzles (default 4,000,000) are generated from the positions of a
# generated game database of GAMES games (default 100,000), which is also
# the main database the program opens; the puzzle database lies beside it
# as the program expects. All of it is made in WORKDIR (default
# /tmp/marolin-puzzles-page-bench) and removed at the end unless
# MAROLIN_KEEP=1, in which case a later run reuses it. MAROLIN_BUILD names
# the build folder (default: build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
rows="${1:-4000000}"
rounds="${2:-20}"
work="${3:-/tmp/marolin-puzzles-page-bench}"
games_count="${GAMES:-100000}"
build="${MAROLIN_BUILD:-$here/../build}"
tool="$build/tools/marolin-tool/marolin-tool"
[[ "${MAROLIN_KEEP:-0}" == 1 ]] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

# The main database the program opens; its puzzle database lies beside it
# under the name the program looks for.
main="$work/games-$games_count.zelk"
puzzles="$work/games-$games_count-puzzles.zelk"
if [[ ! -f "$main" ]]; then
  "$tool" pgn-gen --games "$games_count" --seed 7 > "$work/games.pgn"
  "$tool" import "$main.tmp" "$work/games.pgn" --quiet
  mv "$main.tmp" "$main"
  rm -f "$work/games.pgn"
fi
if [[ "$(cat "$puzzles.rows" 2>/dev/null)" != "$rows" ]]; then
  rm -f "$puzzles" "$puzzles.rows"
  zst="$work/puzzles-$rows.csv.zst"
  /usr/bin/time -f "puzzle-gen: %e s" "$tool" puzzle-gen --db "$main" --rows "$rows" --seed 1 --zstd > "$zst"
  /usr/bin/time -f "puzzle-import: %e s" "$tool" puzzle-import "$puzzles" "$zst"
  rm -f "$zst"
  echo "$rows" > "$puzzles.rows"
fi
ls -l "$main" "$puzzles"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
node "$here/puzzles_page_bench.js" "$main" "$build" "$rounds"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
