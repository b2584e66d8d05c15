#!/usr/bin/env bash
# Runs the desktop tests against the real window: a throw-away home (so
# nothing is written to the real one) holding a small game database and an
# engine list with Debian's Stockfish, a private D-Bus session, Xvfb, and a
# stand-in for xdg-open that records the addresses handed to the desktop's
# browser instead of starting one.
#
# usage: run_desktop_tests.sh <marolin program> <marolin-tool> <test file> <artifacts folder>
set -euo pipefail
program=$(realpath "$1")
tool=$(realpath "$2")
test_file=$(realpath "$3")
artifacts=$4

for needed in xvfb-run dbus-run-session WebKitWebDriver xdotool xwininfo xprop node; do
  command -v "$needed" >/dev/null || { echo "missing $needed: run scripts/install-deps.sh" >&2; exit 1; }
done
[ -x /usr/games/stockfish ] || { echo "missing /usr/games/stockfish: run scripts/install-deps.sh" >&2; exit 1; }

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/marolin" "$T/bin" "$T/c" "$T/d" "$T/cf" "$T/r"
chmod 700 "$T/r"
cat >"$T/bin/xdg-open" <<'OPENER'
#!/bin/sh
printf '%s\n' "$1" >>"$MAROLIN_TEST_OPENED"
OPENER
chmod +x "$T/bin/xdg-open"
: >"$T/opened.txt"

cat >"$T/games.pgn" <<'PGN'
[Event "Test"]
[White "Wit"]
[Black "Zwart"]
[Result "1-0"]

1. e4 e5 2. Qh5 Nc6 3. Bc4 Nf6 4. Qxf7# 1-0

[Event "Test"]
[White "Zwart"]
[Black "Wit"]
[Result "0-1"]

1. f3 e5 2. g4 Qh4# 0-1
PGN
"$tool" import "$T/marolin/chess.zelk" "$T/games.pgn" >/dev/null
printf '[{"name":"Stockfish","path":"/usr/games/stockfish","options":[]}]\n' >"$T/marolin/engines.json"

# The desktop's download folder, not made yet: the window makes it when it
# saves the first download there.
printf 'XDG_DOWNLOAD_DIR="$HOME/neer/Downloads"\n' >"$T/cf/user-dirs.dirs"

export HOME=$T XDG_CACHE_HOME=$T/c XDG_DATA_HOME=$T/d XDG_CONFIG_HOME=$T/cf XDG_RUNTIME_DIR=$T/r
export PATH="$T/bin:$PATH" MAROLIN_TEST_OPENED=$T/opened.txt MAROLIN_TEST_HOME=$T
export MAROLIN_TEST_DOWNLOADS=$T/neer/Downloads
export MAROLIN_PROGRAM=$program MAROLIN_TOOL=$tool MAROLIN_DESKTOP_ARTIFACTS=$artifacts
# A screen larger than the window, so that centring shows.
# MAROLIN_DESKTOP_TIMEOUT_MS: the time-out of the whole test file, which
# only ends a hang (CTest sets it under its own). timeout(1) keeps it, as
# Node.js 18 has no option for it, and ends what node started with it.
seconds=$(( (${MAROLIN_DESKTOP_TIMEOUT_MS:-300000} + 999) / 1000 ))
set +e
dbus-run-session -- xvfb-run -a -s '-screen 0 1920x1080x24' timeout -k 10 "$seconds" node --test "$test_file"
rc=$?
set -e
[ $rc -ne 124 ] || echo "$(basename "$test_file"): timed out after $seconds s" >&2
exit $rc
