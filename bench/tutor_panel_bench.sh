#!/usr/bin/env bash
# Home's tutor pane in Chromium against the program core (`marolin-tool
# serve`): drawing a classification answer with the five largest built-in
# structures, render and layout timed in the page, beside the bare
# classification route (bench/tutor_panel_bench.js). Budget: one frame, 16 ms.
#   bench/tutor_panel_bench.sh [rounds]
# MAROLIN_BUILD names the build folder (default: build), MAROLIN_TOOL the
# program (default: the build's marolin-tool).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${MAROLIN_BUILD:-$here/../build}"
exec node "$here/tutor_panel_bench.js" "$build" "${1:-50}"
