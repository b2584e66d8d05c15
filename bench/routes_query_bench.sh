#!/usr/bin/env bash
# What /api/explore, /api/games and /api/query add through dispatch to the
# store calls they wrap (bench/routes_query_bench.cpp), on a 1,000,000-game
# database read in place and never changed.
#   bench/routes_query_bench.sh SOURCE.zelk [benchmark options]
# SOURCE is an imported database (bench/db_query_bench.sh makes one);
# MAROLIN_BUILD names the build folder (default: build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source="${1:?usage: routes_query_bench.sh SOURCE.zelk [benchmark options]}"
build="${MAROLIN_BUILD:-$here/../build}"
MAROLIN_BENCH_DB="$source" /usr/bin/time -f "peak RSS %M KiB" "$build/bench/routes_query_bench" \
  --benchmark_min_time=2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "${@:2}"
