#!/usr/bin/env bash
# Imports GAMES generated games (default 1,000,000) into a fresh database
# and measures explorer and position-search latencies on it, each query
# kind in its own process so that its peak RSS is its own.
#   bench/db_query_bench.sh [GAMES] [WORKDIR]
# MAROLIN_BUILD names the build folder (default: build). A database already
# imported in WORKDIR for the same number of games is reused.
# MAROLIN_BENCH_SOURCE names an imported database to measure instead of
# importing one; it is read in place, opened read-only, and whatever an open
# writes stays in the benchmark's memory, so the file is never changed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
games="${1:-1000000}"
work="${2:-/tmp/marolin-bench}"
build="${MAROLIN_BUILD:-$here/../build}"
tool="$build/tools/marolin-tool/marolin-tool"
bench="$build/bench/db_query_bench"
db="$work/query-$games.zelk"
mkdir -p "$work"
in_place=0
if [[ -n "${MAROLIN_BENCH_SOURCE:-}" ]]; then
  db="$MAROLIN_BENCH_SOURCE"
  in_place=1
elif [[ ! -f "$db" ]]; then
  MAROLIN_TOOL="$tool" "$here/gen_pgn.sh" "$work/query-$games.pgn" "$games" 1
  /usr/bin/time -f "import: %e s, peak RSS %M KiB" "$tool" import "$db.tmp" "$work/query-$games.pgn"
  mv "$db.tmp" "$db"
fi
[[ $in_place == 1 ]] || "$tool" db-stats "$db"
for query in ExploreStart ExploreAfterE4 ExploreDeep ExploreStartFiltered SearchExact SearchPatternBroad \
  SearchPatternRare SearchMaterial ListRecent ListRecentLast IdsOpeningScan; do
  MAROLIN_BENCH_DB="$db" MAROLIN_BENCH_IN_PLACE=$in_place /usr/bin/time -f "$query: peak RSS %M KiB" \
    "$bench" --benchmark_filter="^BM_$query\$" --benchmark_min_time=1 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true
done
