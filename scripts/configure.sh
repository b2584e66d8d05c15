#!/usr/bin/env bash
# Configures a build folder the one way scripts/run.sh and scripts/test.sh
# both build it: with the same settings, switching from the one to the
# other reuses every object already compiled. Warnings are errors, as the
# tests want them; the compiler is pinned (Debian 12's g++ 12), so a clean
# tree builds without any.
#
# usage: scripts/configure.sh <build folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAROLIN_WERROR=ON
