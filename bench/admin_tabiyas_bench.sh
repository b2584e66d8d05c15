#!/usr/bin/env bash
# The admin page's tabiya list in Chromium against the program core
# (`marolin-tool serve`): drawing the whole catalogue, the 88 built-in
# tabiyas and 50 of the user's own, render and layout timed in the page,
# beside the bare list route GET /api/tabiyas (bench/admin_tabiyas_bench.js).
# Budget: 50 ms.
#   bench/admin_tabiyas_bench.sh [rounds]
# MAROLIN_BUILD names the build folder (default: build), MAROLIN_TOOL the
# program (default: the build's marolin-tool).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${MAROLIN_BUILD:-$here/../build}"
exec node "$here/admin_tabiyas_bench.js" "$build" "${1:-50}"
