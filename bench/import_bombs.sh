#!/usr/bin/env bash
# Peak memory of `marolin-tool import` and `puzzle-import` on decompression
# bombs: small compressed files that hold one endless thing. Each PGN bomb
# is a game whose comment, move token or ";" line, or whose run of short
# moves without a result token, is SIZE bytes long, followed by one
# ordinary game; the games bomb is SIZE bytes of games whose comments
# stand just below the reader's text bound (4 MiB); the puzzle bomb is a CSV whose middle row is SIZE bytes
# long, and one whose 100,000 rows all stand just below the row bound.
# Prints, per file, the compressed size, what was stored (games and
# truncated games, or puzzles and skipped rows), seconds and peak resident
# memory.
#   bench/import_bombs.sh [SIZE]      (default: 1000000000 bytes)
# MAROLIN_TOOL names the marolin-tool binary; BENCH_DIR the scratch folder;
# with BEFORE naming a second marolin-tool binary, every file is imported
# with it too, so the two are compared in the same run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tool="${MAROLIN_TOOL:-$here/../build/tools/marolin-tool/marolin-tool}"
dir="${BENCH_DIR:-/tmp/marolin-bench}/bombs"
size="${1:-1000000000}"
[[ -x "$tool" ]] || { echo "marolin-tool not found at $tool (set MAROLIN_TOOL)" >&2; exit 1; }
command -v zstd > /dev/null || { echo "zstd is needed to compress the puzzle bombs" >&2; exit 1; }
mkdir -p "$dir"

# gen KIND SIZE: the bomb's text on standard output, made as it is written.
# Filler words come from a 16 KiB block that repeats, so gzip's window
# finds it: a gigabyte compresses to a few megabytes.
cat > "$dir/gen.py" <<'PY'
import random, sys
kind, n = sys.argv[1], int(sys.argv[2])
out = sys.stdout.buffer
rng = random.Random(1)
words = [bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(4000)]
def filler(total, sep=b' '):
    block = sep.join(rng.choice(words) for _ in range(2500)) + sep
    while total > 0:
        piece = block[:total]
        out.write(piece)
        total -= len(piece)
after = b'\n\n[Event "after"]\n[Result "0-1"]\n\n1. d4 d5 0-1\n'
if kind == 'comment':
    out.write(b'[Event "bomb"]\n[Result "1-0"]\n\n1. e4 {'); filler(n); out.write(b'} e5 2. Nf3 Nc6 1-0' + after)
elif kind == 'token':
    out.write(b'[Event "bomb"]\n[Result "1-0"]\n\n1. e4 '); filler(n, b'x'); out.write(b' e5 2. Nf3 1-0' + after)
elif kind == 'line':
    out.write(b'[Event "bomb"]\n[Result "1-0"]\n\n1. e4 ;'); filler(n); out.write(b'\ne5 2. Nf3 1-0' + after)
elif kind == 'games':
    for g in range(max(1, n // 4000000)):
        out.write(b'[Event "bomb %d"]\n[Result "1-0"]\n\n1. e4 {' % g); filler(4000000); out.write(b'} e5 1-0\n\n')
    out.write(after)
elif kind == 'moves':
    out.write(b'[Event "bomb"]\n\n1. e4 '); filler(n); out.write(after)
elif kind == 'row':
    out.write(b'PuzzleId,FEN,Moves,Rating,RatingDeviation,Popularity,NbPlays,Themes,GameUrl,OpeningTags\n')
    out.write(b'00008,r6k/pp2r2p/4Rp1Q/3p4/8/1N1P2R1/PqP2bPP/7K b - - 0 24,f2g3 e6e7 b2b1 b3c1 b1c1 h6c1,1852,74,96,1133,crushing hangingPiece long middlegame,https://lichess.org/787zsVup/black#48,\n')
    out.write(b'0000D,'); filler(n, b'a'); out.write(b'\n')
    out.write(b'0009B,r2qr1k1/b1p2ppp/pp4n1/P1P1p3/4P1n1/B2P2Pb/3NBP1P/RN1QR1K1 b - - 1 16,b6c5 e2g4 h3g4 d1g4,1112,75,87,569,advantage middlegame short,https://lichess.org/4MWQCxQ6#32,\n')
elif kind == 'rows':
    row = b'0000D,8/8/8/8/8/8/8/4K2k w - - 0 1,e1e2,1500,80,10,20,'
    row += b't' * (4000 - len(row)) + b',https://lichess.org/x,\n'
    for _ in range(100000):
        out.write(row)
PY

echo "bomb size: $size bytes"
printf '%-10s %-8s %12s  %-30s %9s %12s\n' file tool compressed stored seconds "peak MB"

# run LABEL BINARY KIND: imports the bomb of KIND with BINARY.
run() {
  local label="$1" bin="$2" kind="$3" file cmd db="$dir/$3-$1.zelk"
  case "$kind" in
    row|rows) file="$dir/$kind-$size.csv.zst"; cmd=(puzzle-import "$db" "$file") ;;
    *) file="$dir/$kind-$size.pgn.gz"; cmd=(import --quiet "$db" "$file") ;;
  esac
  rm -f "$db"*
  local t0 t1 stored
  t0=$(date +%s.%N)
  if ! /usr/bin/time -f "%M" -o "$dir/rss" "$bin" "${cmd[@]}" > "$dir/out" 2> "$dir/err"; then
    printf '%-10s %-8s failed: %s\n' "$kind" "$label" "$(tail -1 "$dir/err")"
    return
  fi
  t1=$(date +%s.%N)
  stored=$(python3 -c '
import json, sys
r = json.loads(open(sys.argv[1]).read().splitlines()[-1])
if "games" in r:
    print(r["games"], "games,", r["truncated_games"], "truncated")
else:
    print(r["puzzles"], "puzzles,", r["skipped"], "skipped")' "$dir/out")
  printf '%-10s %-8s %12s  %-30s %9.1f %12.0f\n' "$kind" "$label" "$(stat -c %s "$file")" "$stored" \
    "$(echo "$t1 - $t0" | bc)" "$(echo "$(tail -1 "$dir/rss") / 1024" | bc -l)"
  rm -f "$db"*
}

for kind in comment token line moves games row rows; do
  case "$kind" in
    row|rows) f="$dir/$kind-$size.csv.zst"; [[ -f "$f" ]] || python3 "$dir/gen.py" "$kind" "$size" | zstd -q -19 > "$f" ;;
    *) f="$dir/$kind-$size.pgn.gz"; [[ -f "$f" ]] || python3 "$dir/gen.py" "$kind" "$size" | gzip -6 > "$f" ;;
  esac
  [[ -n "${BEFORE:-}" ]] && run before "$BEFORE" "$kind"
  run after "$tool" "$kind"
done
