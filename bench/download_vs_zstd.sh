#!/usr/bin/env bash
# The database download against zstd and sha256sum on the same artifact, in
# one run, at two artifact sizes (the second the 200 MB case): download from
# a loopback server, then the one-pass decompress + SHA-256 + write of the
# download code, next to `zstd -d | sha256sum` (hash only) and
# `zstd -d | tee FILE | sha256sum` (hash and write, as the download does);
# best of three each. Peak memory of each run shows whether it stays flat.
#   bench/download_vs_zstd.sh [SMALL_MB [LARGE_MB]]     (compressed sizes)
# DOWNLOAD_BENCH names the benchmark binary (default: build/bench/download_bench);
# WORK the scratch folder (default /tmp/marolin-bench/download).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${DOWNLOAD_BENCH:-$here/../build/bench/download_bench}"
work="${WORK:-/tmp/marolin-bench/download}"
sizes=("${1:-50}" "${2:-200}")
command -v zstd > /dev/null || { echo "zstd not installed (apt-get install zstd)" >&2; exit 1; }
mkdir -p "$work"

best_ms() {  # best wall time of three runs of a shell command, in milliseconds
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s%N); bash -c "$1" > /dev/null; t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000000))
    [[ -z "$best" || $ms -lt $best ]] && best=$ms
  done
  echo "$best"
}

for mb in "${sizes[@]}"; do
  art="$work/games-${mb}mb.zelk.zst"
  if [[ ! -f "$art" ]]; then
    # The data compresses about 3 to 1; aim the database at 3 x the wanted size, then check.
    "$bench" make $((mb * 3 * 1024 * 1024)) "$work/db.raw"
    zstd -q -f -3 -T0 --no-progress "$work/db.raw" -o "$art"
    rm -f "$work/db.raw"
  fi
  sha=$(zstd -d -c -q "$art" | sha256sum | cut -d' ' -f1)
  echo "== artifact $(basename "$art"): $(stat -c %s "$art") bytes compressed"
  "$bench" run "$art" "$sha" "$work/run" 3
  hash_only=$(best_ms "zstd -d -c -q '$art' | sha256sum > '$work/hash.txt'")
  hash_write=$(best_ms "zstd -d -c -q '$art' | tee '$work/ref.out' | sha256sum > '$work/hash.txt'")
  echo "zstd -d | sha256sum > file: ${hash_only} ms"
  echo "zstd -d | tee file | sha256sum: ${hash_write} ms"
  rm -f "$work/ref.out" "$work/hash.txt"
done
