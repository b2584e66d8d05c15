#!/usr/bin/env bash
# The tutor's structure form in Chromium against the program core
# (`marolin-tool serve`): redrawing the form of the largest built-in
# catalogue entry with its skeleton picture, beside the same markup set
# bare and the TOML writer, and the redraws caused by typing (none)
# (bench/tutor_form_bench.js).
#   bench/tutor_form_bench.sh [rounds]
# MAROLIN_BUILD names the build folder (default: build), MAROLIN_TOOL the
# program (default: the build's marolin-tool).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${MAROLIN_BUILD:-$here/../build}"
exec node "$here/tutor_form_bench.js" "$build" "${1:-50}"
