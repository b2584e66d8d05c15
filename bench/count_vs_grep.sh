#!/usr/bin/env bash
# Counts the games of a 1 GB PGN file with count_pgn_file and with
# `grep -c '\[Event '`, in one run of bench/pgn_count_bench with the page
# cache warm, and prints both times and their ratio (target: within 1.5x).
#   bench/count_vs_grep.sh [FILE.pgn]
# Without a file, bench/gen_pgn.sh writes about 1 GB of games first (kept
# for later runs). COUNT_BENCH names the benchmark binary (default:
# build/bench/pgn_count_bench).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${COUNT_BENCH:-$here/../build/bench/pgn_count_bench}"
file="${1:-/tmp/marolin-bench/count-1g.pgn}"
[[ -x "$bench" ]] || { echo "count_vs_grep: $bench not built" >&2; exit 1; }
[[ -f "$file" ]] || "$here/gen_pgn.sh" "$file" 1420000

cat "$file" > /dev/null
csv=$(MAROLIN_BENCH_PGN="$file" "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_format=csv 2>/dev/null)
awk -F, -v size="$(stat -c %s "$file")" '
  /median/ { gsub(/"/, "", $1); sub(/\/.*/, "", $1); t[$1] = $3 }
  END {
    ours = t["BM_count_pgn_file"]; grep = t["BM_grep_c"];
    printf "file:             %.0f MB\n", size / 1e6;
    printf "count_pgn_file:   %8.1f ms  (%.0f MB/s)\n", ours, size / 1e3 / ours;
    printf "grep -c:          %8.1f ms  (%.0f MB/s)\n", grep, size / 1e3 / grep;
    printf "ratio:            %.2fx of grep (target 1.5x)\n", ours / grep;
  }' <<< "$csv"
