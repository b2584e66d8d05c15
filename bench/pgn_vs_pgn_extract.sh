#!/usr/bin/env bash
# Reads the same large PGN file with `marolin-tool pgn` (parse, replay and
# JSON per game, output to /dev/null) and with Debian's pgn-extract (parse
# and validate only), one thread each, and prints games per second.
#   bench/pgn_vs_pgn_extract.sh [FILE.pgn]
# Without a file, bench/gen_pgn.sh writes 100,000 games first (kept for later runs).
# MAROLIN_TOOL names the marolin-tool binary (default: build/tools/marolin-tool/marolin-tool).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${MAROLIN_TOOL:-$here/../build/tools/marolin-tool/marolin-tool}"
export MAROLIN_TOOL="$tool"
extract="$(command -v pgn-extract || echo /usr/games/pgn-extract)"
file="${1:-/tmp/marolin-bench/games.pgn}"
[[ -x "$extract" ]] || { echo "pgn-extract not installed (apt-get install pgn-extract)" >&2; exit 1; }
[[ -f "$file" ]] || "$here/gen_pgn.sh" "$file"

now_ms() { date +%s%3N; }

# Warm the page cache so both readers see the file in memory.
cat "$file" > /dev/null

t0=$(now_ms)
summary=$(taskset -c 0 "$tool" pgn "$file" | tail -n 1)
t1=$(now_ms)
games=$(awk '{print $2}' <<< "$summary")

t2=$(now_ms)
taskset -c 0 "$extract" -r -s "$file" > /dev/null 2>&1
t3=$(now_ms)

ours=$((t1 - t0))
theirs=$((t3 - t2))
awk -v g="$games" -v a="$ours" -v b="$theirs" -v s="$summary" 'BEGIN {
  ra = g / (a / 1000.0); rb = g / (b / 1000.0);
  printf "file games:          %d\n", g;
  printf "marolin-tool pgn:    %8.0f games/s  (%d ms; %s)\n", ra, a, s;
  printf "pgn-extract -r -s:   %8.0f games/s  (%d ms)\n", rb, b;
  printf "ratio:               %.2fx (target 2x)\n", ra / rb;
}'
