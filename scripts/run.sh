#!/usr/bin/env bash
# Installs what is missing, builds and starts the program. Arguments go to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${MAROLIN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
if [ -x "$build/src/app/marolin" ]; then
  exec "$build/src/app/marolin" "$@"
fi
# Until the desktop program exists, the check tool is what there is to run.
exec "$build/tools/marolin-tool/marolin-tool" "${@:---help}"
