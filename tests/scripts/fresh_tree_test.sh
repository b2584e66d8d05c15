#!/usr/bin/env bash
# Configures a copy of the source tree that stands alone in an empty folder,
# as a clone on another machine would: nothing outside the repository (no
# ../shared beside it, no override of a data folder) may be needed. The
# ECO catalogue, which configuring compiles in, is built as the proof.
#
# usage: fresh_tree_test.sh <source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"

# The files a clone holds, with the working tree's changes; outside a git
# checkout, everything but build folders.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard) |
    tar -C "$src" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$work/tree" -xf -
else
  tar -C "$src" --exclude='./build*' -cf - . | tar -C "$work/tree" -xf -
fi
if [ -e "$work/tree/../shared" ]; then
  echo "the copy has a shared folder beside it" >&2
  exit 1
fi

cmake -S "$work/tree" -B "$work/build" -G Ninja -DMAROLIN_BUILD_BENCH=OFF >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  echo "configuring the stand-alone tree failed" >&2
  exit 1
}
generated="$work/build/src/openings/eco_data.cpp"
grep -q "from $work/tree/data/eco;" "$generated" || {
  head -1 "$generated" >&2
  echo "the ECO rows were not taken from the tree's own data/eco" >&2
  exit 1
}
ninja -C "$work/build" src/openings/CMakeFiles/marolin_openings.dir/eco_data.cpp.o >/dev/null
echo "the stand-alone tree configures and compiles its ECO catalogue"
