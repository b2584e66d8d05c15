#!/usr/bin/env bash
# The Books, Training and Settings pages in Chromium against the program
# core (`marolin-tool serve`) (bench/pages_bench.js): a book chapter of 150
# moves with 200 variations and comments drawn (budget 100 ms) and stepped
# through (16 ms a step); the training focus from the kept tree (30 ms) and
# asked for (50 ms beside the bare tree route); the database list with 300
# collections (50 ms).
#   bench/pages_bench.sh [rounds] [PLAYER_GAMES] [REF_GAMES]
# The player has PLAYER_GAMES generated games (default 2,000) in a collection
# of their own; the reference is REF_GAMES generated games (default
# 100,000), or MAROLIN_BENCH_SOURCE, a database opened in place.
# MAROLIN_BUILD names the build folder (default: build), MAROLIN_TOOL the
# program (default: the build's marolin-tool).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${MAROLIN_BUILD:-$here/../build}"
exec node "$here/pages_bench.js" "$build" "${1:-30}" "${2:-2000}" "${3:-100000}"
