#!/usr/bin/env bash
# The admin page's structure list in Chromium against the program core
# (`marolin-tool serve`): the 35 built-in entries and OWN entries of the
# user's folder (default 100) drawn from the list's answer, beside the bare
# list route (bench/admin_lists_bench.js). Target: ≤ 50 ms per drawing.
#   bench/admin_lists_bench.sh [OWN] [rounds]
# The database and the user's structures folder are made in a fresh folder
# under /tmp and removed at the end. MAROLIN_BUILD names the build folder
# (default: build), MAROLIN_TOOL the program (default: the build's
# marolin-tool).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
own="${1:-100}"
rounds="${2:-50}"
build="${MAROLIN_BUILD:-$here/../build}"
tool="${MAROLIN_TOOL:-$build/tools/marolin-tool/marolin-tool}"
work="$(mktemp -d /tmp/marolin-admin-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
MAROLIN_TOOL="$tool" node "$here/admin_lists_bench.js" "$work" "$build" "$own" "$rounds"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
