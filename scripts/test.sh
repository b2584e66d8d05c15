#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, naming
# each step as it starts it.
#   scripts/test.sh              the usual build (MAROLIN_BUILD_DIR, default
#                                build), configured exactly as scripts/run.sh
#                                configures it (scripts/configure.sh)
#   scripts/test.sh --sanitize   a build of its own with AddressSanitizer and
#                                UndefinedBehaviorSanitizer (MAROLIN_SANITIZE_BUILD_DIR,
#                                default build-sanitize); the first report of
#                                either ends the test that made it, so a run
#                                only passes clean
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize]" >&2; exit 2 ;;
  esac
done

step() { printf '==> %s\n' "$*"; }

step "1/5 dependency check: the Debian packages (apt-get installs what is missing)"
bash scripts/install-deps.sh packages
step "2/5 npm: the page tests' packages into tests/web (only when its lock file changed)"
bash scripts/install-deps.sh npm
# The compiler cache keys on paths relative to the checkout, so a fresh clone
# elsewhere on the same machine reuses what an earlier build compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
if [[ $sanitize == 1 ]]; then
  build=${MAROLIN_SANITIZE_BUILD_DIR:-build-sanitize}
  step "3/5 configure: $build (AddressSanitizer and UndefinedBehaviorSanitizer)"
  # Benchmarks are left out: they measure, and a sanitized build measures
  # nothing worth having. Warnings are the usual build's business: the
  # instrumentation makes g++ warn of paths the plain build never has.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMAROLIN_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all \
    -DCMAKE_C_FLAGS=-fno-sanitize-recover=all -DMAROLIN_BUILD_BENCH=OFF >/dev/null
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  build=${MAROLIN_BUILD_DIR:-build}
  step "3/5 configure: $build"
  bash scripts/configure.sh "$build" >/dev/null
fi
# A build that runs out of disk fails late, at a link, with the linker's
# words; say so first. A fresh build folder takes about 6.5 GB.
where=$(realpath -m "$build")
while [[ ! -d $where ]]; do where=$(dirname "$where"); done
free_kb=$(df -Pk "$where" 2>/dev/null | awk 'NR == 2 { print $4 }' || true)
if [[ ! -f $build/.ninja_log && -n $free_kb && $free_kb -lt $((7 * 1024 * 1024)) ]]; then
  echo "warning: $((free_kb / 1024)) MB free where $build goes; a fresh build needs about 6.5 GB" >&2
fi
step "4/5 build: $build (a first build takes long, see the README; far less with a warm compiler cache)"
cmake --build "$build"
step "5/5 tests: ctest in $build"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
