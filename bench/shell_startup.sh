#!/usr/bin/env bash
# Start-up of the desktop window to a usable page (the load screen gone) on
# a game database that needs no repair, under Xvfb, beside a bare WebKitGTK
# window painting a static page in the same run. A throw-away home keeps the
# real one untouched. The database is opened as it is: run this under the
# lock that guards a shared database, e.g.
#   flock /tmp/bench-1m.lock bench/shell_startup.sh build /tmp/i33/bench/query-1000000.zelk 5
#
# usage: shell_startup.sh <build dir> <database> [rounds]
set -euo pipefail
build=$(realpath "$1")
db=$(realpath "$2")
rounds=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/c" "$T/d" "$T/cf" "$T/r"
chmod 700 "$T/r"
export HOME=$T XDG_CACHE_HOME=$T/c XDG_DATA_HOME=$T/d XDG_CONFIG_HOME=$T/cf XDG_RUNTIME_DIR=$T/r
export MAROLIN_PROGRAM="$build/src/shell/marolin"
dbus-run-session -- xvfb-run -a -s '-screen 0 1920x1080x24' \
  node "$here/shell_startup.js" "$build/src/shell/marolin" "$build/bench/bare_webview" "$db" "$rounds" 2>&1 |
  grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e '^dbus\['
