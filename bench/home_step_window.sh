#!/usr/bin/env bash
# Stepping through generated games on Home in the real window (WebKitGTK
# under Xvfb, driven through WebKitWebDriver), with this build's desktop
# program and BEFORE (another build's desktop program) in turn, in the same
# run: bench/home_step_window.js and bench/home_step_page.js say what is
# measured; bench/home_step_bench.sh --trees measures the same in Chromium.
# A throw-away home keeps the real one untouched.
#
# usage: home_step_window.sh <build dir> <before program> [rounds]
set -euo pipefail
build=$(realpath "$1")
before=$(realpath "$2")
rounds=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/c" "$T/d" "$T/cf" "$T/r"
chmod 700 "$T/r"
export HOME=$T XDG_CACHE_HOME=$T/c XDG_DATA_HOME=$T/d XDG_CONFIG_HOME=$T/cf XDG_RUNTIME_DIR=$T/r
export MAROLIN_PROGRAM="$build/src/shell/marolin"
dbus-run-session -- xvfb-run -a -s '-screen 0 1920x1080x24' \
  node "$here/home_step_window.js" "$build/tools/marolin-tool/marolin-tool" "$build/src/shell/marolin" "$before" "$rounds" 2>&1 |
  grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e '^dbus\['
