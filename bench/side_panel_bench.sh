#!/usr/bin/env bash
# Home's side panel with the page in Chromium against the program core
# (`marolin-tool serve`) on a large database read in place: the game list's
# next page and the explorer after 1.e4, each from the click to the rows
# drawn, beside the bare route answers they wait for (bench/side_panel_bench.js).
#   bench/side_panel_bench.sh DB.zelk [rounds]
# MAROLIN_BUILD names the build folder (default: build), MAROLIN_TOOL the
# program (default: the build's marolin-tool). The database is
# opened by one program at a time.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
db="${1:?usage: side_panel_bench.sh DB.zelk [rounds]}"
build="${MAROLIN_BUILD:-$here/../build}"
exec node "$here/side_panel_bench.js" "$db" "$build" "${2:-20}"
