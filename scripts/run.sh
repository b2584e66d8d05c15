#!/usr/bin/env bash
# Installs what is missing, builds and starts the program. Arguments go to it
# unchanged, from the caller's own folder: relative paths (a PGN file, a
# database) mean what they would to the program started by hand. The build
# goes to build/ in the checkout ($MAROLIN_BUILD_DIR, relative to the
# checkout, to choose another), configured exactly as scripts/test.sh
# configures it (scripts/configure.sh), and its messages to standard error,
# so the program's own output stays clean.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" packages >&2
# The compiler cache keys on paths relative to the checkout, so a fresh clone
# elsewhere on the same machine reuses what an earlier build compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
build=${MAROLIN_BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
bash "$root/scripts/configure.sh" "$build" >/dev/null
cmake --build "$build" >&2
if [ -x "$build/src/shell/marolin" ]; then
  exec "$build/src/shell/marolin" "$@"
fi
# A build without the desktop program: the check tool is what there is to run.
exec "$build/tools/marolin-tool/marolin-tool" "${@:---help}"
