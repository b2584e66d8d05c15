#!/usr/bin/env bash
# Stepping through a stored game on Home with the page in Chromium against
# the program core (`marolin-tool serve`) on a large database read in place:
# per step the board is redrawn and the explorer answer of the new position
# fetched, as the Home page does it (bench/home_step_bench.js).
#   bench/home_step_bench.sh DB.zelk [games] [steps per game]
# MAROLIN_BUILD names the build folder (default: build). The database is
# opened by one program at a time: on the shared machine run it under
# `flock /tmp/bench-1m.lock`.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
db="${1:?usage: home_step_bench.sh DB.zelk [games] [steps per game]}"
build="${MAROLIN_BUILD:-$here/../build}"
exec node "$here/home_step_bench.js" "$db" "$build" "${2:-5}" "${3:-40}"
