#!/usr/bin/env bash
# scripts/test.sh names each step as it starts it (dependency check, npm,
# configure, build, tests) and builds everything; scripts/run.sh checks only
# the program's packages and builds only the program, in a build folder
# configured with exactly test.sh's settings but for the tests (left out of
# a fresh folder, kept in one test.sh configured), so alternating the two
# rebuilds nothing. Run on a stand-in checkout: the real scripts beside a
# dependency installer, cmake and ctest that only record how they were
# called.
#
# usage: test_script_test.sh <source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

checkout=$work/checkout
mkdir -p "$checkout/scripts" "$checkout/build/src/shell" "$work/bin"
for s in run.sh test.sh configure.sh; do cp "$src/scripts/$s" "$checkout/scripts/$s"; done
log=$work/log
printf '#!/usr/bin/env bash\necho "install-deps $*" >>"%s"\n' "$log" >"$checkout/scripts/install-deps.sh"
printf '#!/usr/bin/env bash\necho "cmake $*" >>"%s"\n' "$log" >"$work/bin/cmake"
printf '#!/usr/bin/env bash\necho "ctest $*" >>"%s"\n' "$log" >"$work/bin/ctest"
printf '#!/usr/bin/env bash\nexit 0\n' >"$checkout/build/src/shell/marolin"
chmod +x "$work/bin/cmake" "$work/bin/ctest" "$checkout/build/src/shell/marolin"

fail=0
# test.sh's own lines go into the same log as the calls, in the order they happen.
(cd "$work" && PATH=$work/bin:$PATH bash "$checkout/scripts/test.sh" >>"$log" 2>&1)
expected=(
  "==> 1/5 dependency check"
  "install-deps packages"
  "==> 2/5 npm"
  "install-deps npm"
  "==> 3/5 configure: build"
  "cmake -S $checkout -B build -G Ninja "
  "==> 4/5 build: build"
  "cmake --build build"
  "==> 5/5 tests"
  "ctest --output-on-failure"
)
mapfile -t got <"$log"
if [ ${#got[@]} -ne ${#expected[@]} ]; then
  echo "test.sh ran ${#got[@]} steps and calls, expected ${#expected[@]}:"; printf '  %s\n' "${got[@]}"
  fail=1
else
  for i in "${!expected[@]}"; do
    case ${got[$i]} in
      "${expected[$i]}"*) ;;
      *) echo "line $((i + 1)) was: ${got[$i]}"; echo "     expected: ${expected[$i]}..."; fail=1 ;;
    esac
  done
fi
test_configure=$(grep '^cmake -S ' "$log" | sed 's/ -B [^ ]*//')
case $test_configure in
  *" -DMAROLIN_BUILD_TESTS=ON"*) ;;
  *) echo "test.sh does not build the tests: $test_configure"; fail=1 ;;
esac
case $test_configure in
  *-DMAROLIN_WERROR=ON*) ;;
  *) echo "the tests' build no longer treats warnings as errors: $test_configure"; fail=1 ;;
esac
settings=${test_configure/ -DMAROLIN_BUILD_TESTS=ON/}

# run.sh on a fresh build folder, then on one that test.sh configured: its
# own settings, the tests' switch apart, are test.sh's.
for folder in fresh configured; do
  [ $folder = fresh ] || touch "$checkout/build/CMakeCache.txt"
  : >"$log"
  (cd "$work" && PATH=$work/bin:$PATH bash "$checkout/scripts/run.sh" >/dev/null 2>&1)
  run_configure=$(grep '^cmake -S ' "$log" | sed 's/ -B [^ ]*//')
  if [ $folder = fresh ]; then expected="$settings -DMAROLIN_BUILD_TESTS=OFF"; else expected=$settings; fi
  if [ -z "$test_configure" ] || [ "$run_configure" != "$expected" ]; then
    echo "run.sh on a $folder build folder configures differently from test.sh:"
    echo "  test.sh: $test_configure"
    echo "  run.sh:  $run_configure"
    fail=1
  fi
  if ! grep -qx "install-deps program" "$log" || grep -q "install-deps .*packages" "$log"; then
    echo "run.sh did not check just the program's Debian packages:"; cat "$log"
    fail=1
  fi
  if ! grep -qx "cmake --build $checkout/build --target marolin" "$log"; then
    echo "run.sh did not build just the program:"; cat "$log"
    fail=1
  fi
done
exit $fail
