#!/bin/sh
# Times `marolin-tool perft startpos 6` against Stockfish's `go perft 6`
# (one thread) and prints both times and their ratio.
# Usage: bench/perft_vs_stockfish.sh [path/to/marolin-tool] [depth]
set -eu

TOOL=${1:-build/tools/marolin-tool/marolin-tool}
DEPTH=${2:-6}
STOCKFISH=${STOCKFISH:-/usr/games/stockfish}

if [ ! -x "$TOOL" ]; then
  echo "marolin-tool not found at $TOOL" >&2
  exit 1
fi
if [ ! -x "$STOCKFISH" ]; then
  echo "stockfish not found at $STOCKFISH" >&2
  exit 1
fi

now_ms() { date +%s%3N; }

# Our own figure, measured inside the tool around the perft call.
ours=$("$TOOL" perft startpos "$DEPTH")
our_nodes=$(echo "$ours" | awk '{print $2}')
our_ms=$(echo "$ours" | awk '{print $4}')

# Stockfish: the time from "go perft" to "Nodes searched", start-up excluded.
# The engine is started first and made ready, then timed.
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/in"
"$STOCKFISH" < "$fifo_dir/in" > "$fifo_dir/out" 2>/dev/null &
sf_pid=$!
exec 3> "$fifo_dir/in"
printf 'uci\nsetoption name Threads value 1\nisready\n' >&3
until grep -q readyok "$fifo_dir/out" 2>/dev/null; do sleep 0.01; done
start=$(now_ms)
printf 'position startpos\ngo perft %s\n' "$DEPTH" >&3
until grep -q 'Nodes searched' "$fifo_dir/out" 2>/dev/null; do sleep 0.005; done
end=$(now_ms)
printf 'quit\n' >&3
exec 3>&-
wait "$sf_pid" 2>/dev/null || true
sf_nodes=$(grep 'Nodes searched' "$fifo_dir/out" | awk '{print $3}')
sf_ms=$((end - start))

echo "marolin perft $DEPTH: nodes $our_nodes time_ms $our_ms"
echo "stockfish perft $DEPTH: nodes $sf_nodes time_ms $sf_ms"
if [ "$our_nodes" != "$sf_nodes" ]; then
  echo "node counts differ" >&2
  exit 1
fi
awk -v a="$our_ms" -v b="$sf_ms" 'BEGIN { if (b > 0) printf "ratio (marolin / stockfish): %.2f\n", a / b; else print "ratio: n/a" }'
