#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and benchmarks
# with, and the page tests' npm package (tests/web) when its lock changed.
# Idempotent: when everything is present it prints nothing and touches nothing.
#
# usage: scripts/install-deps.sh [program] [packages] [npm]
#   without an argument packages and npm
#   program    what building and running the desktop program needs
#              (scripts/run.sh): the toolchain, its libraries, the fonts the
#              page draws with
#   packages   all of it: the program's, and the tests', the check tool's,
#              the benchmarks' and their peers' (scripts/test.sh)
#   npm        the page tests' npm package; it needs the packages' nodejs
#              and npm, and stops when that Node.js is older than the
#              package asks for
set -euo pipefail
want_program=0
want_packages=1
want_npm=1
if [ $# -gt 0 ]; then
  want_packages=0
  want_npm=0
  for part in "$@"; do
    case $part in
      program) want_program=1 ;;
      packages) want_packages=1 ;;
      npm) want_npm=1 ;;
      *) echo "usage: scripts/install-deps.sh [program] [packages] [npm]" >&2; exit 2 ;;
    esac
  done
fi

# What building and running the desktop program needs.
program_packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ccache
  # asynchronous runtime and child processes (Asio, Process v2)
  libboost1.81-dev
  # window, dialogs, web view, page schemes; Brotli for the page compiled in
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libbrotli-dev
  # HTTPS client
  libcurl4-openssl-dev
  # JSON; TOML
  nlohmann-json3-dev libtomlplusplus-dev
  # Roaring bitmaps; flat hash maps; data-parallel map
  libroaring-dev libabsl-dev libtbb-dev
  # Unicode; formatting
  libicu-dev libfmt-dev
  # Secret Service
  libsecret-1-dev
  # compression, hashing, archives, images
  libzstd-dev libxxhash-dev libssl-dev libarchive-dev zlib1g-dev libstb-dev
  # web links opened in the desktop's browser
  xdg-utils
  # the page's symbol buttons (🎓 🔍 🗑 📖 …): a bare system has no font with them
  fonts-noto-color-emoji
  # "⧉" of "⧉ FEN kopiëren": no font above holds it
  fonts-stix
)

# What only the tests, the check tool and the benchmarks need.
test_packages=(
  # the check tool's arguments; the test HTTP transport and fake HTTP peers
  libcli11-dev libcpp-httplib-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers for tests and benchmarks
  stockfish pgn-extract scid liblmdb-dev libsqlite3-dev librocksdb-dev
  # the zstd tool, against which puzzle files are read in bench/puzzle_bench.sh
  zstd
  # headless GUI and credential-store tests, durability checks, the
  # processes a test waits for (pgrep)
  xvfb xauth dbus dbus-x11 gnome-keyring strace procps
  # the real window driven in tests: WebKitGTK's WebDriver, X window queries
  # and key presses into the window's own dialogs, and the window manager's
  # close (a WM_DELETE_WINDOW message, which Xvfb has no manager to send)
  webkit2gtk-driver x11-utils xdotool python3-xlib
  # synthetic score-sheet photographs for the recognition tests
  imagemagick fonts-dkg-handwriting
  # the tree's layering check
  python3
  # the page's tests in a real browser (Node's test runner drives Chromium)
  chromium nodejs
)

packages=()
if [ $want_packages = 1 ]; then
  packages=("${program_packages[@]}" "${test_packages[@]}")
elif [ $want_program = 1 ]; then
  packages=("${program_packages[@]}")
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
# npm comes with some builds of nodejs; Debian's own nodejs needs the npm package.
[ $want_packages = 1 ] && ! command -v npm >/dev/null 2>&1 && missing+=(npm)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -ne 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page tests' one npm package, pinned by tests/web/package-lock.json. It
# is installed again only when the lock file changed since the last install.
# The Node.js that runs the tests must be one the package declares it runs
# on: npm only warns of another, and the tests would fail later with the
# package's own complaint, so the version is checked first.
web="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
stamp="$web/node_modules/.installed-lock"
if [ $want_npm = 1 ]; then
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 ||
    { echo "the page tests need node and npm: run scripts/install-deps.sh packages" >&2; exit 1; }
  # Each locked package's "engines.node", read as ">=MAJOR[.MINOR[.PATCH]]",
  # the one form its packages use; any other form stops here to be looked at.
  node - "$web/package-lock.json" <<'CHECK'
const lock = require(process.argv[2]);
const have = process.versions.node.split('.').map(Number);
for (const [where, entry] of Object.entries(lock.packages || {})) {
  const wanted = entry.engines && entry.engines.node;
  if (!wanted) continue;
  const pkg = where.replace(/^node_modules\//, '');
  const name = pkg + ' ' + entry.version;
  const m = /^>=\s*(\d+)(?:\.(\d+))?(?:\.(\d+))?$/.exec(wanted.trim());
  if (!m) {
    console.error(`tests/web/package-lock.json: ${name} asks for Node.js "${wanted}", a form this check does not read`);
    process.exit(1);
  }
  const need = m.slice(1).map((part) => Number(part || 0));
  const first = need.findIndex((n, i) => have[i] !== n); // the first part that differs
  if (first >= 0 && have[first] < need[first]) {
    console.error(`Node.js ${process.versions.node} (${process.execPath}) is older than the page tests need: ` +
      `${name} asks for node ${wanted} (tests/web/package-lock.json). Install a Node.js that matches, ` +
      `or pin a ${pkg} that runs on this one.`);
    process.exit(1);
  }
}
CHECK
  if ! cmp -s "$web/package-lock.json" "$stamp" 2>/dev/null; then
    # --engine-strict: a package that does not run on this Node.js is an
    # error, not a warning.
    (cd "$web" && npm ci --no-audit --no-fund --engine-strict >/dev/null)
    cp "$web/package-lock.json" "$stamp"
  fi
fi
