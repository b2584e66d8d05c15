#!/usr/bin/env bash
# `marolin --help` (and -h) prints its usage and ends with 0 before GTK
# starts: no display is needed, and no window, data folder or database is
# made. Run without a display and with a throw-away home that must stay
# empty.
#
# usage: help_test.sh <marolin program>
set -euo pipefail
program=$(realpath "$1")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

fail=0
for flag in --help -h; do
  set +e
  out=$(env -i HOME="$home" PATH=/usr/bin:/bin XDG_CONFIG_HOME="$home/cf" XDG_DATA_HOME="$home/d" \
    XDG_CACHE_HOME="$home/c" "$program" "$flag" --db "$home/chess.zelk" 2>"$home.err")
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    echo "$flag: exit code $rc"; cat "$home.err"
    fail=1
  fi
  case $out in
    "Gebruik: marolin [--db BESTAND] [PARTIJEN.pgn]"*--help*) ;;
    *) echo "$flag printed:"; echo "$out"; fail=1 ;;
  esac
  if [ -n "$(ls -A "$home")" ]; then
    echo "$flag wrote into the home folder:"; find "$home"
    fail=1
  fi
done
rm -f "$home.err"
exit $fail
