#!/usr/bin/env bash
# Segments a 12-megapixel score-sheet photograph (3000 x 4000, drawn by
# ImageMagick, turned 3 degrees clockwise, noisy, JPEG) with segment_bytes,
# and times ImageMagick on the same file, every program on one thread and
# one core: decoding alone; decoding, grey and the rotation back; -deskew.
#   bench/segment_vs_imagemagick.sh [SHEET.jpg]
# SEGMENT_BENCH names the benchmark binary (default: build/bench/segment_bench).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${SEGMENT_BENCH:-$here/../build/bench/segment_bench}"
sheet="${1:-/tmp/marolin-bench/sheet-12mp.jpg}"
command -v convert > /dev/null || { echo "ImageMagick not installed (apt-get install imagemagick)" >&2; exit 1; }
font=/usr/share/fonts/truetype/fifthhorseman/dkg.ttf
[[ -f "$font" ]] || { echo "font missing (apt-get install fonts-dkg-handwriting)" >&2; exit 1; }

if [[ ! -f "$sheet" ]]; then
  mkdir -p "$(dirname "$sheet")"
  xs=(220 390 940 1490 1660 2210 2760)
  top=480; step=134; rows=25
  moves=(e4 e5 Nf3 Nc6 Bb5 a6 Ba4 Nf6 O-O Be7 Re1 b5 Bb3 d6 c3 O-O h3 Nb8 d4 Nbd7 c4 c6 cxb5 axb5 Nc3 Bb7
         Bg5 b4 Nb1 h6 Bh4 c5 dxe5 Nxe4 Bxe7 Qxe7 exd6 Qf6 Nbd2 Nxd6 Nc4 Nxc4 Bxc4 Nb6 Ne5 Rae8 Bxf7+ Rxf7
         Nxf7 Rxe1+ Qxe1 Kxf7)
  lines=""
  for x in "${xs[@]}"; do lines+="line $x,$top $x,$((top + step * rows)) "; done
  for ((r = 0; r <= rows; r++)); do lines+="line ${xs[0]},$((top + step * r)) ${xs[6]},$((top + step * r)) "; done
  text=""
  for ((i = 0; i < ${#moves[@]}; i++)); do
    move=$((i / 2)); group=$((move / rows)); row=$((move % rows)); y=$((top + step * row + 96))
    if ((i % 2 == 0)); then
      text+="text $((xs[3 * group] + 30)),$y '$((move + 1))' "
      text+="text $((xs[3 * group + 1] + 48)),$y '${moves[i]}' "
    else
      text+="text $((xs[3 * group + 2] + 48)),$y '${moves[i]}' "
    fi
  done
  # Drawings go inline: Debian's policy refuses -draw @file.
  convert -size 3000x4000 xc:'#f6f3ea' -fill none -stroke '#202020' -strokewidth 7 -draw "$lines" \
    -stroke none -fill '#1a1a40' -font "$font" -pointsize 72 -draw "$text" \
    -background white -virtual-pixel White -distort SRT 3 -seed 38 -attenuate 0.5 +noise Gaussian \
    -quality 85 "$sheet"
fi

export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
best_ms() {  # best wall time of three runs of a command, in milliseconds
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s%N); taskset -c 0 "$@" > /dev/null 2>&1; t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000000))
    [[ -z "$best" || $ms -lt $best ]] && best=$ms
  done
  echo "$best"
}

echo "photograph: $sheet ($(identify -format '%wx%h' "$sheet"), $(stat -c %s "$sheet") bytes)"
MAROLIN_SHEET_JPEG="$sheet" taskset -c 0 "$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
decode=$(best_ms convert "$sheet" -limit thread 1 null:)
rotate=$(best_ms convert "$sheet" -limit thread 1 -colorspace Gray -virtual-pixel White -interpolate Bilinear \
  -filter Point -distort SRT -3 null:)
deskew=$(best_ms convert "$sheet" -limit thread 1 -deskew 40% null:)
angle=$(convert "$sheet" -limit thread 1 -deskew 40% -format '%[deskew:angle]' info:)
echo "ImageMagick $(convert -version | head -n 1 | awk '{print $3}'), one thread, best of three:"
echo "  decode:                       $decode ms"
echo "  decode, grey, rotate back:    $rotate ms"
echo "  -deskew 40%:                  $deskew ms (angle $angle)"
