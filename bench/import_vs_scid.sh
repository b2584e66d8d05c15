#!/usr/bin/env bash
# Import throughput: marolin-tool import (full position index) against
# Debian's scid (tkscid running `sc_base import`) and pgn-extract parsing the
# same generated file. Prints games per second, peak memory (peak resident
# set) and database bytes per game, on all cores and on two (taskset -c
# 0,1); for marolin also the largest size its position map reached, the
# part of the peak that grows with the database.
#   bench/import_vs_scid.sh [GAMES ...]      (default: 100000 1000000 2000000)
# MAROLIN_TOOL names the marolin-tool binary; BENCH_DIR the scratch folder.
# CPU_SETS lists the runs (default "all 0,1"); KEEP_DB names a folder where
# the database of the all-cores run is kept as db-GAMES.zelk.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${MAROLIN_TOOL:-$here/../build/tools/marolin-tool/marolin-tool}"
dir="${BENCH_DIR:-/tmp/marolin-bench}"
tkscid="$(command -v tkscid || echo /usr/games/tkscid)"
extract="$(command -v pgn-extract || echo /usr/games/pgn-extract)"
[[ -x "$tool" ]] || { echo "marolin-tool not found at $tool (set MAROLIN_TOOL)" >&2; exit 1; }
mkdir -p "$dir"
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(100000 1000000 2000000)

cat > "$dir/scid_import.tcl" <<'TCL'
set base [lindex $argv 0]
set pgn [lindex $argv 1]
if {[catch {sc_base create $base} db]} { puts stderr "create: $db"; exit 1 }
if {[catch {sc_base import $db $pgn} r]} { puts stderr "import: $r"; exit 1 }
puts "[lindex $r 0]"
sc_base close $db
exit 0
TCL

# run LABEL GAMES BYTES-GLOB CMD...: wall time and peak RSS of CMD.
run() {
  local label="$1" games="$2" files="$3"; shift 3
  local t0 t1 rss
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$dir/rss" "$@" > "$dir/out" 2> "$dir/err" || { echo "$label failed:"; tail -3 "$dir/err"; return; }
  t1=$(date +%s.%N)
  rss=$(tail -1 "$dir/rss")
  local bytes=0
  [[ -n "$files" ]] && bytes=$(stat -c %s $files 2>/dev/null | awk '{ s += $1 } END { print s + 0 }' || true)
  # marolin-tool import reports its position map's size in its JSON line.
  local map
  map=$(grep -o '"position_map_bytes":[0-9]*' "$dir/out" 2>/dev/null | cut -d: -f2 || true)
  awk -v l="$label" -v g="$games" -v a="$t0" -v b="$t1" -v r="$rss" -v by="$bytes" -v m="${map:-}" 'BEGIN {
    s = b - a; printf "%-34s %9.0f games/s  %7.1f s  peak %6.0f MiB", l, g / s, s, r / 1024;
    if (by > 0) printf "  %6.0f bytes/game", by / g;
    if (m != "") printf "  map %5.0f MiB", m / 1048576; printf "\n" }'
}

for n in "${sizes[@]}"; do
  pgn="$dir/games-$n.pgn"
  [[ -f "$pgn" ]] || MAROLIN_TOOL="$tool" "$here/gen_pgn.sh" "$pgn" "$n" 1 > /dev/null
  echo "== $n games ($(stat -c %s "$pgn") bytes of PGN), $(nproc) cores"
  for cpus in ${CPU_SETS:-all 0,1}; do
    pin=()
    [[ "$cpus" == all ]] || pin=(taskset -c "$cpus")
    rm -f "$dir/m.zelk" "$dir"/s.s*
    run "marolin import [$cpus]" "$n" "$dir/m.zelk" "${pin[@]}" "$tool" import "$dir/m.zelk" "$pgn" --quiet
    if [[ -n "${KEEP_DB:-}" && "$cpus" == all && -f "$dir/m.zelk" ]]; then mv "$dir/m.zelk" "$KEEP_DB/db-$n.zelk"; fi
    run "scid sc_base import [$cpus]" "$n" "$dir/s.s*" "${pin[@]}" "$tkscid" "$dir/scid_import.tcl" "$dir/s" "$pgn"
    run "pgn-extract parse [$cpus]" "$n" "" "${pin[@]}" "$extract" -r -s "$pgn"
  done
done
