#!/usr/bin/env bash
# The build folder scripts/run.sh configures fresh (scripts/configure.sh
# --program-only) looks for none of the packages that only the tests, the
# check tool and the benchmarks use, and builds the desktop program with
# exactly the commands of the full build scripts/test.sh configures: so
# either command reuses every object the other compiled. Both folders are
# configured for real, from the checkout, in a folder of their own.
#
# usage: program_only_build_test.sh <source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for kind in program full; do
  flag=(); [ $kind = full ] || flag=(--program-only)
  bash "$src/scripts/configure.sh" "$work/$kind" "${flag[@]}" >"$work/$kind.log" 2>&1 || {
    cat "$work/$kind.log" >&2
    echo "configuring the $kind build failed" >&2
    exit 1
  }
done

fail=0
# What only the tests' side looks for: GoogleTest, CLI11, cpp-httplib,
# Google Benchmark, Node.js, Python and the store peers.
found=$(grep -E '^(GTest_DIR|GTEST_|CLI11_DIR|HTTPLIB_|benchmark_DIR|MAROLIN_NODE|_?Python3_|LMDB_LIBRARY|SQLITE3_LIBRARY|ROCKSDB_LIBRARY)' \
  "$work/program/CMakeCache.txt" || true)
if [ -n "$found" ]; then
  echo "the program-only build looked for test packages:"; echo "$found"
  fail=1
fi
if ninja -C "$work/program" -t targets all | grep -qE '^(test_[a-z]+|marolin-tool|fake_uci)[: ]'; then
  echo "the program-only build holds tests or the check tool"
  fail=1
fi
# Every command that builds the program, with the folder's own path taken
# out, is the same in both.
for kind in program full; do
  ninja -C "$work/$kind" -t commands marolin | sed "s|$work/$kind|BUILD|g" >"$work/$kind.commands"
done
if [ ! -s "$work/full.commands" ] || ! cmp -s "$work/program.commands" "$work/full.commands"; then
  echo "the program is built differently in the two builds:"
  diff "$work/program.commands" "$work/full.commands" | head -20
  fail=1
fi
exit $fail
