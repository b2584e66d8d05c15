#!/usr/bin/env bash
# The Settings page's Offers tab in Chromium against the program core
# (`marolin-tool serve`) on a database with about CANDIDATES stored
# sacrifice candidates: "Filter toepassen" to the 200 rows drawn, the
# grouped view, and a tag save to the updated tag suggestions, each beside
# the bare route answers it waits for (bench/offers_bench.js).
# Targets: filter ≤ 400 ms, grouped view ≤ 1.2 s, tag save ≤ 150 ms.
#   bench/offers_bench.sh [CANDIDATES] [rounds]
# The database is built in a fresh folder under /tmp and removed at the end:
# generated games (bench/gen_pgn.sh; the scan with its default settings
# finds about 1.75 candidates per game of `pgn-gen`, so CANDIDATES / 1.75
# games; GAMES overrides the count), imported, then scanned with
# `marolin-tool sac-scan`. The page writes to it (the tags).
# MAROLIN_BUILD names the build folder (default: build), MAROLIN_TOOL the
# program (default: the build's marolin-tool).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
candidates="${1:-100000}"
rounds="${2:-20}"
build="${MAROLIN_BUILD:-$here/../build}"
tool="${MAROLIN_TOOL:-$build/tools/marolin-tool/marolin-tool}"
games="${GAMES:-$(( (candidates * 100 + 174) / 175 ))}"
work="$(mktemp -d /tmp/marolin-offers-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
MAROLIN_TOOL="$tool" "$here/gen_pgn.sh" "$work/games.pgn" "$games" 1
"$tool" import "$work/offers.zelk" "$work/games.pgn" > /dev/null
rm -f "$work/games.pgn"
"$tool" sac-scan "$work/offers.zelk"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
MAROLIN_TOOL="$tool" node "$here/offers_bench.js" "$work/offers.zelk" "$build" "$rounds"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
