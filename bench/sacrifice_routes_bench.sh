#!/usr/bin/env bash
# The sacrifice review routes through dispatch on the candidates of the
# 1,000,000-game benchmark database: GET /api/sacrifices unfiltered and with
# an opening filter (the database is unclassified), and the offer
# histogram. The routes open the database as the main database, which
# writes to it, so they run on a copy: SOURCE (default: the database of
# sacrifice_bench.sh) is copied once into WORKDIR and scanned there with the
# route's default settings; the copy is reused by later runs.
#   bench/sacrifice_routes_bench.sh [SOURCE] [WORKDIR]
# MAROLIN_BUILD names the build folder (default: build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source="${1:-/tmp/marolin-bench/query-1000000.zelk}"
work="${2:-/tmp/marolin-bench/routes}"
build="${MAROLIN_BUILD:-$here/../build}"
tool="$build/tools/marolin-tool/marolin-tool"
bench="$build/bench/sacrifice_routes_bench"
db="$work/$(basename "$source")"
mkdir -p "$work"
if [[ ! -f "$db" ]]; then
  if [[ ! -f "$source" ]]; then
    echo "no database at $source: run bench/sacrifice_bench.sh first" >&2
    exit 1
  fi
  cp "$source" "$db.tmp"
  "$tool" sac-scan "$db.tmp"
  mv "$db.tmp" "$db"
fi
MAROLIN_BENCH_DB="$db" /usr/bin/time -f "routes: peak RSS %M KiB" \
  "$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
