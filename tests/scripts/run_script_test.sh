#!/usr/bin/env bash
# scripts/run.sh starts the program in the caller's folder with the
# arguments as given, and the build's messages stay off standard output.
# Run on a stand-in checkout: the real run.sh beside a dependency installer
# and a cmake that do nothing, and a program that records where it ran.
#
# usage: run_script_test.sh <source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

checkout=$work/checkout
mkdir -p "$checkout/scripts" "$checkout/build/src/shell" "$work/bin" "$work/caller/pgn"
cp "$src/scripts/run.sh" "$src/scripts/configure.sh" "$checkout/scripts/"
printf '#!/usr/bin/env bash\nexit 0\n' >"$checkout/scripts/install-deps.sh"
printf '#!/usr/bin/env bash\necho "ninja: no work to do."\n' >"$work/bin/cmake"
cat >"$checkout/build/src/shell/marolin" <<'PROGRAM'
#!/usr/bin/env bash
{
  echo "cwd=$(pwd)"
  for a in "$@"; do echo "arg=$a"; done
  [ -f pgn/games.pgn ] && echo "pgn found"
} >"$RECORD"
echo "program output"
PROGRAM
chmod +x "$work/bin/cmake" "$checkout/build/src/shell/marolin"
: >"$work/caller/pgn/games.pgn"
before=$(cd "$checkout" && find . | sort)

out=$(cd "$work/caller" && RECORD=$work/record PATH=$work/bin:$PATH bash "$checkout/scripts/run.sh" \
  --db games.zelk pgn/games.pgn 2>/dev/null)

expected="cwd=$work/caller
arg=--db
arg=games.zelk
arg=pgn/games.pgn
pgn found"
fail=0
if [ "$(cat "$work/record")" != "$expected" ]; then
  echo "the program ran as:"; cat "$work/record"; echo "expected:"; echo "$expected"
  fail=1
fi
if [ "$out" != "program output" ]; then
  echo "standard output was: $out"
  fail=1
fi
if [ "$(cd "$checkout" && find . | sort)" != "$before" ]; then
  echo "run.sh wrote into the checkout"
  fail=1
fi
exit $fail
