#!/usr/bin/env bash
# The layering check on a tiny tree of four modules (base, zelk, store,
# server) with a bench folder and test support code: the clean tree passes,
# and each breach of a rule, made alone on a fresh copy, fails with the line
# that names it.
#
# usage: layering_check_test.sh <checkout> [python interpreter]
# (the build's interpreter: a `python3` found on the path can be a version
# manager's wrapper that costs seconds a call on a busy machine)
set -euo pipefail
check="$1/scripts/check_layering.py"
python="${2:-python3}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_tree() {
  local t="$1"
  mkdir -p "$t"/src/{base,zelk,store/internal,server} "$t"/tests/{server,store,support} "$t"/tools/tool "$t"/scripts \
    "$t"/bench
  printf 'foreach(module base zelk store server)\nendforeach()\n' > "$t/CMakeLists.txt"
  printf '# T\n\n## Layout\n\n- `src/<module>`: lowest first: `base`, `zelk`, `store`,\n  `server`. A module depends only on modules below it.\n' > "$t/README.md"
  printf 'marolin_module(store DEPS marolin::zelk marolin::base)\n' > "$t/src/store/CMakeLists.txt"
  printf '#pragma once\n' > "$t/src/base/text.h"
  printf '#pragma once\n#include "base/text.h"\n' > "$t/src/zelk/zelk.h"
  printf '#pragma once\n' > "$t/src/store/internal.h"
  printf '#include "zelk/zelk.h"\n#include "store/internal.h"\n' > "$t/src/store/db.cpp"
  printf '#pragma once\n#include "base/text.h"\n' > "$t/src/store/db.h"
  printf '#pragma once\n#include "store/db.h"\n#include "zelk/zelk.h"\n' > "$t/src/store/internal/rows.h"
  # A bench of zelk, a bench of store and support code of zelk may reach
  # what their module's own tests reach.
  printf '#include "zelk/zelk.h"\n' > "$t/bench/tree_bench.cpp"
  printf '#include "store/db.h"\n#include "store/internal/rows.h"\n#include "zelk/zelk.h"\n' > "$t/bench/rows_bench.cpp"
  printf '#include "server/routes.h"\n#include "support/disk.h"\n' > "$t/bench/routes_bench.cpp"
  printf '#pragma once\n#include "zelk/zelk.h"\n' > "$t/tests/support/disk.h"
  printf '#include <string>\n#include "store/db.h"\n#include "base/text.h"\n' > "$t/src/server/routes.cpp"
  printf '#include <gtest/gtest.h>\n#include "store/internal.h"\n#include "support/temp_dir.h"\n' > "$t/tests/store/db_test.cpp"
  printf '#include "zelk/zelk.h"\n' > "$t/tools/tool/old.cpp"
  printf '# allowed\ntools/tool/old.cpp zelk/zelk.h\n' > "$t/scripts/layering_allow.txt"
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

make_tree "$work/clean"
if ! out=$("$python" "$check" "$work/clean" 2>&1); then
  fail "the clean tree is refused: $out"
fi

# name | file to write (relative) | its text | a line the check must print
cases=(
  'upward include|src/zelk/up.cpp|#include "store/db.h"|order: src/zelk/up.cpp: includes store/db.h, but store is above zelk'
  'upward include in a test|tests/store/up_test.cpp|#include "server/routes.h"|order: tests/store/up_test.cpp: includes server/routes.h, but server is above store'
  'upward dependency|src/zelk/CMakeLists.txt|marolin_module(zelk DEPS marolin::store)|order: src/zelk/CMakeLists.txt: depends on store, which is not below zelk'
  'README out of order|README.md|- `src/<module>`: `zelk`, `base`, `store`, `server`. End.|order: README.md: the layout lists zelk base store server, the build base zelk store server'
  'zelk from above store|src/server/peek.cpp|#include "zelk/zelk.h"|zelk: src/server/peek.cpp: includes zelk/zelk.h from above store'
  'zelk from a test above store|tests/server/peek_test.cpp|#include "zelk/zelk.h"|zelk: tests/server/peek_test.cpp: includes zelk/zelk.h from above store'
  'stale allowance|tools/tool/old.cpp|#include "store/db.h"|zelk: scripts/layering_allow.txt: tools/tool/old.cpp no longer includes zelk/zelk.h: remove the entry'
  'internal header of another module|src/server/inside.cpp|#include "store/internal.h"|internal: src/server/inside.cpp: includes store/internal.h, internal to store'
  'internal folder of another module|src/server/inside2.cpp|#include "store/internal/rows.h"|internal: src/server/inside2.cpp: includes store/internal/rows.h, internal to store'
  'test folder in a product library|src/zelk/testing/disk.cpp|#include "zelk/zelk.h"|test-code: src/zelk/testing/disk.cpp: a test folder inside a product library'
  'GoogleTest in a product library|src/store/check.cpp|#include <gtest/gtest.h>|test-code: src/store/check.cpp: includes gtest/gtest.h'
  'test support in a product library|src/store/tmp.cpp|#include "support/temp_dir.h"|test-code: src/store/tmp.cpp: includes support/temp_dir.h'
  'zelk in a public header of store|src/store/list.h|#include "zelk/zelk.h"|door: src/store/list.h: a public header of store includes zelk/zelk.h'
  'internal header in a public header of store|src/store/list.h|#include "store/internal/rows.h"|door: src/store/list.h: a public header of store includes store/internal/rows.h'
  'internal folder from a test above store|tests/server/rows_test.cpp|#include "store/internal/rows.h"|internal: tests/server/rows_test.cpp: includes store/internal/rows.h, internal to store'
  'zelk in a bench above store|bench/routes_bench.cpp|#include "server/routes.h"\n#include "zelk/zelk.h"|zelk: bench/routes_bench.cpp: includes zelk/zelk.h from above store'
  'internal header in a bench above store|bench/routes_bench.cpp|#include "server/routes.h"\n#include "store/internal/rows.h"|internal: bench/routes_bench.cpp: includes store/internal/rows.h, internal to store'
  'zelk in support code above store|tests/support/web.h|#include "server/routes.h"\n#include "zelk/zelk.h"|zelk: tests/support/web.h: includes zelk/zelk.h from above store'
)
for case in "${cases[@]}"; do
  IFS='|' read -r name file text expected <<< "$case"
  tree="$work/case"
  rm -rf "$tree"
  make_tree "$tree"
  mkdir -p "$(dirname "$tree/$file")"
  printf '%b\n' "$text" > "$tree/$file"
  if out=$("$python" "$check" "$tree" 2>&1); then
    fail "$name: passed"
  elif ! grep -qxF "$expected" <<< "$out"; then
    fail "$name: expected \"$expected\", got: $out"
  fi
done

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all ${#cases[@]} breaches refused, the clean tree passes"
