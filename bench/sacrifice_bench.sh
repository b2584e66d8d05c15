#!/usr/bin/env bash
# The sacrifice finder on the benchmark database of db_query_bench.sh
# (GAMES generated games, default 1,000,000, imported once into WORKDIR and
# reused): a plain replay of the stored move bytes, the scan with the
# route's default settings, and the list (unfiltered, and with an opening
# filter on the unclassified database) and the offer histogram on the
# scan's candidates. The file is read in place and never changed: the
# scan's writes stay in the benchmark's memory, so the list and histogram
# run in the same process, after the scan.
#   bench/sacrifice_bench.sh [GAMES] [WORKDIR]
# MAROLIN_BUILD names the build folder (default: build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
games="${1:-1000000}"
work="${2:-/tmp/marolin-bench}"
build="${MAROLIN_BUILD:-$here/../build}"
tool="$build/tools/marolin-tool/marolin-tool"
bench="$build/bench/sacrifice_bench"
db="$work/query-$games.zelk"
mkdir -p "$work"
if [[ ! -f "$db" ]]; then
  MAROLIN_TOOL="$tool" "$here/gen_pgn.sh" "$work/query-$games.pgn" "$games" 1
  /usr/bin/time -f "import: %e s, peak RSS %M KiB" "$tool" import "$db.tmp" "$work/query-$games.pgn"
  mv "$db.tmp" "$db"
fi
MAROLIN_BENCH_DB="$db" MAROLIN_BENCH_IN_PLACE=1 /usr/bin/time -f "replay: peak RSS %M KiB" \
  "$bench" --benchmark_filter='^BM_ReplayWalkPositions'
MAROLIN_BENCH_DB="$db" MAROLIN_BENCH_IN_PLACE=1 /usr/bin/time -f "scan, list, histogram: peak RSS %M KiB" \
  "$bench" --benchmark_filter='^BM_Sacrifice' --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
