#!/usr/bin/env bash
# `marolin-tool store-check` on a database a killed import left open (not
# closed cleanly), as a user meets it after a crash: the time, the peak
# resident set, the most the temporary folder held while it ran, and
# whether the file kept its sha256.
#   bench/store_check_bench.sh
# GAMES sets the database's size (200000 generated games by default);
# MAROLIN_TOOL names the marolin-tool binary; BEFORE a second one, run on
# the same file in the same run for comparison. BENCH_DIR is the scratch
# folder; the database and its PGN stay there for the next run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${MAROLIN_TOOL:-$here/../build/tools/marolin-tool/marolin-tool}"
dir="${BENCH_DIR:-/tmp/marolin-bench}/store-check"
[[ -x "$tool" ]] || { echo "marolin-tool not found at $tool (set MAROLIN_TOOL)" >&2; exit 1; }
mkdir -p "$dir"
games="${GAMES:-200000}"
pgn="$dir/games-$games.pgn"
more="$dir/more.pgn"
base="$dir/base-$games.zelk"
[[ -s "$pgn" ]] || { "$tool" pgn-gen --games "$games" > "$pgn.tmp"; mv "$pgn.tmp" "$pgn"; }
[[ -s "$more" ]] || { "$tool" pgn-gen --games 100000 --seed 2 > "$more.tmp"; mv "$more.tmp" "$more"; }
[[ -s "$base" ]] || { "$tool" import "$base.tmp" "$pgn" --quiet > /dev/null; mv "$base.tmp" "$base"; }

# The file left open: an import into a copy, killed once it has committed
# a batch beyond the copy's own last commit.
open="$dir/open.zelk"
cp "$base" "$open"
committed() { "$tool" store-header "$1" | sed -n 's/^slot [01] (primary): version [0-9]*, transaction id \([0-9]*\),.*/\1/p'; }
first=$(committed "$open")
"$tool" import "$open" "$more" --batch 5000 --quiet > /dev/null &
importer=$!
while [[ "$(committed "$open")" -le $((first + 1)) ]]; do
  kill -0 "$importer" 2> /dev/null || { echo "the import ended before it was killed" >&2; exit 1; }
  sleep 0.05
done
kill -KILL "$importer"
wait "$importer" 2> /dev/null || true
"$tool" store-header "$open" | grep -q 'recovery required: yes' || { echo "the file was closed cleanly" >&2; exit 1; }
sum=$(sha256sum "$open" | cut -d' ' -f1)
echo "file: $(stat -c %s "$open") bytes, not closed cleanly"

# The bytes of the files in a folder.
held() { find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { printf "%d\n", n }'; }

run() {
  local label=$1 binary=$2 tmp="$dir/tmp-$1" peak=0 size
  rm -rf "$tmp"
  mkdir "$tmp"
  TMPDIR="$tmp" /usr/bin/time -f '%e %M' -o "$dir/time-$label" "$binary" store-check "$open" > "$dir/out-$label" 2>&1 &
  local checker=$!
  while kill -0 "$checker" 2> /dev/null; do
    size=$(held "$tmp")
    ((size > peak)) && peak=$size
    sleep 0.02
  done
  wait "$checker" || true
  read -r seconds kib < "$dir/time-$label"
  printf '%-7s %6.2f s  peak %4d MiB  temporary folder at most %4d MiB, %d files left  file %s  (%s)\n' \
    "$label" "$seconds" $((kib / 1024)) $((peak / 1048576)) "$(find "$tmp" -mindepth 1 | wc -l)" \
    "$([[ "$(sha256sum "$open" | cut -d' ' -f1)" == "$sum" ]] && echo unchanged || echo CHANGED)" \
    "$(tail -1 "$dir/out-$label")"
  rm -rf "$tmp"
}
run after "$tool"
[[ -z "${BEFORE:-}" ]] || run before "$BEFORE"
