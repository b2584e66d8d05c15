#!/usr/bin/env bash
# Configures a build folder the one way scripts/run.sh and scripts/test.sh
# both build it: with the same settings, switching from the one to the
# other reuses every object already compiled. Warnings are errors, as the
# tests want them; the compiler is pinned (Debian 12's g++ 12), so a clean
# tree builds without any.
#
# usage: scripts/configure.sh <build folder> [--program-only]
#   everything: the desktop program, the check tool, the tests and the
#   benchmarks. --program-only (scripts/run.sh): a folder not configured yet
#   gets the desktop program alone, needing none of the test packages; a
#   folder configured before keeps what it holds. The program's objects are
#   the same either way.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: scripts/configure.sh <build folder> [--program-only]" >&2; exit 2; }
build=$1
tests=(-DMAROLIN_BUILD_TESTS=ON)
case ${2:-} in
  "") ;;
  --program-only)
    tests=()
    [ -f "$build/CMakeCache.txt" ] || tests=(-DMAROLIN_BUILD_TESTS=OFF) ;;
  *) echo "usage: scripts/configure.sh <build folder> [--program-only]" >&2; exit 2 ;;
esac
exec cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAROLIN_WERROR=ON "${tests[@]}"
