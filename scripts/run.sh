#!/usr/bin/env bash
# Installs what is missing, builds and starts the desktop program. Arguments
# go to it unchanged, from the caller's own folder: relative paths (a PGN
# file, a database) mean what they would to the program started by hand.
# Only what the program needs is installed and built: its packages, not the
# tests' (scripts/install-deps.sh program), and the target `marolin` with
# what it is built from. The build goes to build/ in the checkout
# ($MAROLIN_BUILD_DIR, relative to the checkout, to choose another),
# configured as scripts/test.sh configures it but for the tests
# (scripts/configure.sh), so that either command reuses what the other
# compiled; its messages go to standard error, so the program's own output
# stays clean.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" program >&2
# The compiler cache keys on paths relative to the checkout, so a fresh clone
# elsewhere on the same machine reuses what an earlier build compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
build=${MAROLIN_BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
bash "$root/scripts/configure.sh" "$build" --program-only >/dev/null
cmake --build "$build" --target marolin >&2
exec "$build/src/shell/marolin" "$@"
