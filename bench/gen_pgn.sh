#!/usr/bin/env bash
# Writes the benchmark PGN file: reproducible random games that open with a
# line of the ECO catalogue (see `marolin-tool pgn-gen`).
#   bench/gen_pgn.sh [OUT.pgn] [GAMES] [SEED]
# MAROLIN_TOOL names the marolin-tool binary (default: build/tools/marolin-tool/marolin-tool).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-/tmp/marolin-bench/games.pgn}"
games="${2:-100000}"
seed="${3:-1}"
tool="${MAROLIN_TOOL:-$here/../build/tools/marolin-tool/marolin-tool}"
if [[ ! -x "$tool" ]]; then
  echo "gen_pgn: marolin-tool not found at $tool (set MAROLIN_TOOL)" >&2
  exit 1
fi
mkdir -p "$(dirname "$out")"
"$tool" pgn-gen --games "$games" --seed "$seed" > "$out.tmp"
mv "$out.tmp" "$out"
echo "gen_pgn: $games games in $out ($(stat -c %s "$out") bytes)"
