#!/usr/bin/env bash
# Stepping through stored games on Home with the page in Chromium against
# the program core (`marolin-tool serve`); bench/home_step_bench.js says
# what is measured.
#
#   bench/home_step_bench.sh DB.zelk [games] [steps per game]
# A large database read in place: per step the board is redrawn and the
# explorer answer of the new position fetched, as the Home page does it.
# The database is opened by one program at a time: on the shared machine
# run it under `flock /tmp/bench-1m.lock`.
#
#   bench/home_step_bench.sh --trees BEFORE [rounds]
# Generated games from a plain one to the largest view the program shows
# (bench/home_step_page.js), with this build's page and the page of BEFORE
# in turn: a git revision (its web/ staged as the build stages it) or a
# staged page folder.
#
# MAROLIN_BUILD names the build folder (default: build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${MAROLIN_BUILD:-$here/../build}"
if [[ "${1:-}" != --trees ]]; then
  db="${1:?usage: home_step_bench.sh DB.zelk [games] [steps per game] | --trees BEFORE [rounds]}"
  exec node "$here/home_step_bench.js" "$db" "$build" "${2:-5}" "${3:-40}"
fi
before="${2:?usage: home_step_bench.sh --trees BEFORE [rounds]}"
if [[ ! -d "$before" ]]; then
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  git -C "$here/.." archive "$before" web | tar -x -C "$stage"
  modules=$(cd "$stage/web/js" && ls *.js | paste -sd';')
  cmake "-DWEB_DIR=$stage/web" "-DSTAGE_DIR=$stage/page" "-DMODULES=$modules" \
    "-DPIECES=wK;wQ;wR;wB;wN;wP;bK;bQ;bR;bB;bN;bP" -P "$here/../src/page/stage_page.cmake"
  before="$stage/page"
fi
node "$here/home_step_bench.js" --trees "$build" "$before" "${3:-1}"
