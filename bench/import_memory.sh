#!/usr/bin/env bash
# Where the memory of `marolin-tool import` goes. Runs the import on a
# generated PGN file (bench/gen_pgn.sh) and samples the process's mappings
# twice a second; prints the peak anonymous resident memory with its
# breakdown by owner at that moment, the position map's size as the tool
# reports it, and the peak resident set as the kernel counts it.
#   bench/import_memory.sh [GAMES ...]      (default: 100000 1000000)
# MAROLIN_TOOL names the marolin-tool binary; BENCH_DIR the scratch folder;
# CPU_SETS lists the runs (default "all 0,1"). With BEFORE naming a second
# marolin-tool binary, each run is made with it too, so the two are
# compared in the same run.
#
# Owners, by the mapping the bytes live in:
#   page arena   the store's page buffers (write buffer of the running
#                transaction, read cache, leaves a merge holds): one 64 GiB
#                reservation of address space
#   large blocks allocations of 1 MiB and more, each a mapping of its own:
#                the prepared rows and the replay of the batches in flight,
#                and the position map's chunks
#   malloc heaps the allocator's per-thread heaps (64 MiB mappings) and the
#                main heap: small allocations, and memory freed but kept
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${MAROLIN_TOOL:-$here/../build/tools/marolin-tool/marolin-tool}"
dir="${BENCH_DIR:-/tmp/marolin-bench}"
[[ -x "$tool" ]] || { echo "marolin-tool not found at $tool (set MAROLIN_TOOL)" >&2; exit 1; }
mkdir -p "$dir"
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(100000 1000000)

cat > "$dir/sample_maps.py" <<'PY'
import re, sys, time
pid, out = int(sys.argv[1]), sys.argv[2]
head = re.compile(r'^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$')
def owner(size, name):
    if name == '[heap]': return 'malloc heaps'
    if name: return None
    if size >= 32 << 30: return 'page arena'
    if size in (64 << 20, 128 << 20): return 'malloc heaps'
    if size >= 1 << 20: return 'large blocks'
    return 'other'
best, best_total = {}, 0
while True:
    try:
        text = open(f'/proc/{pid}/smaps').read()
    except OSError:
        break
    kinds, cur = {}, None
    for line in text.splitlines():
        m = head.match(line)
        if m:
            cur = owner(int(m.group(2), 16) - int(m.group(1), 16), m.group(3).strip())
        elif cur and line.startswith('Anonymous:'):
            kinds[cur] = kinds.get(cur, 0) + int(line.split()[1])
    total = sum(kinds.values())
    if total > best_total:
        best_total, best = total, kinds
    time.sleep(0.5)
with open(out, 'w') as f:
    parts = '  '.join(f'{k} {v / 1024:.0f}' for k, v in sorted(best.items(), key=lambda kv: -kv[1]))
    f.write(f'anon {best_total / 1024:.0f} MiB ({parts})\n')
PY

# run LABEL BINARY GAMES PGN CPUS
run() {
  local label="$1" bin="$2" games="$3" pgn="$4" cpus="$5"
  local pin=()
  [[ "$cpus" == all ]] || pin=(taskset -c "$cpus")
  rm -f "$dir/mem.zelk"
  /usr/bin/time -f "%M" -o "$dir/mem.rss" "${pin[@]}" "$bin" import "$dir/mem.zelk" "$pgn" --quiet \
    > "$dir/mem.out" 2> "$dir/mem.err" &
  local runner=$!
  local pid=""
  while [[ -z "$pid" ]] && kill -0 "$runner" 2>/dev/null; do
    pid=$(pgrep -P "$runner" -n || true)  # taskset runs the tool in its own process
  done
  [[ -n "$pid" ]] && python3 "$dir/sample_maps.py" "$pid" "$dir/mem.maps" &
  local sampler=$!
  wait "$runner" || { echo "$label failed:"; tail -3 "$dir/mem.err"; return; }
  wait "$sampler" || true
  local map gps
  map=$(grep -o '"position_map_bytes":[0-9]*' "$dir/mem.out" | cut -d: -f2 || echo 0)
  gps=$(grep -o '"games_per_second":[0-9.]*' "$dir/mem.out" | cut -d: -f2 || echo 0)
  awk -v l="$label" -v r="$(tail -1 "$dir/mem.rss")" -v m="$map" -v g="$gps" -v maps="$(cat "$dir/mem.maps" 2>/dev/null)" 'BEGIN {
    printf "%-30s peak %5.0f MiB  map %4.0f MiB  %6.0f games/s  %s\n", l, r / 1024, m / 1048576, g, maps }'
  rm -f "$dir/mem.zelk" "$dir/mem.maps"
}

for n in "${sizes[@]}"; do
  pgn="$dir/games-$n.pgn"
  [[ -f "$pgn" ]] || MAROLIN_TOOL="$tool" "$here/gen_pgn.sh" "$pgn" "$n" 1 > /dev/null
  echo "== $n games, $(nproc) cores"
  for cpus in ${CPU_SETS:-all 0,1}; do
    [[ -n "${BEFORE:-}" ]] && run "before [$cpus]" "$BEFORE" "$n" "$pgn" "$cpus"
    run "marolin import [$cpus]" "$tool" "$n" "$pgn" "$cpus"
  done
done
