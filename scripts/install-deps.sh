#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and benchmarks with.
# Idempotent: when everything is present it prints nothing and touches nothing.
# It also installs the page tests' npm package (tests/web) when its lock changed.
#
# usage: scripts/install-deps.sh [packages] [npm]
#   without an argument both; "packages" the Debian packages only, "npm" the
#   page tests' npm package only (it needs the packages' nodejs and npm)
set -euo pipefail
want_packages=1
want_npm=1
if [ $# -gt 0 ]; then
  want_packages=0
  want_npm=0
  for part in "$@"; do
    case $part in
      packages) want_packages=1 ;;
      npm) want_npm=1 ;;
      *) echo "usage: scripts/install-deps.sh [packages] [npm]" >&2; exit 2 ;;
    esac
  done
fi

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ccache
  # asynchronous runtime and child processes (Asio, Process v2)
  libboost1.81-dev
  # window, dialogs, web view, page schemes; Brotli for the page compiled in
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libbrotli-dev
  # HTTPS client; fake HTTP peers in tests
  libcurl4-openssl-dev libcpp-httplib-dev
  # JSON; TOML
  nlohmann-json3-dev libtomlplusplus-dev
  # Roaring bitmaps; flat hash maps; data-parallel map
  libroaring-dev libabsl-dev libtbb-dev
  # Unicode; formatting; tool arguments
  libicu-dev libfmt-dev libcli11-dev
  # Secret Service
  libsecret-1-dev
  # compression, hashing, archives, images
  libzstd-dev libxxhash-dev libssl-dev libarchive-dev zlib1g-dev libstb-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers for tests and benchmarks
  stockfish pgn-extract scid liblmdb-dev libsqlite3-dev librocksdb-dev
  # the zstd tool, against which puzzle files are read in bench/puzzle_bench.sh
  zstd
  # headless GUI and credential-store tests, durability checks
  xvfb xauth dbus dbus-x11 gnome-keyring strace
  # the real window driven in tests: WebKitGTK's WebDriver, X window queries
  # and key presses into the window's own dialogs
  webkit2gtk-driver x11-utils xdotool
  # synthetic score-sheet photographs for the recognition tests
  imagemagick fonts-dkg-handwriting
  # the page's symbol buttons (🎓 🔍 🗑 📖 …): a bare system has no font with them
  fonts-noto-color-emoji
  # "⧉" of "⧉ FEN kopiëren": no font above holds it
  fonts-stix
  # the page's tests in a real browser (Node's test runner drives Chromium)
  chromium nodejs
)

missing=()
[ $want_packages = 1 ] || packages=()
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
web="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
stamp="$web/node_modules/.installed-lock"
if [ $want_npm = 1 ] && ! cmp -s "$web/package-lock.json" "$stamp" 2>/dev/null; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$web/package-lock.json" "$stamp"
fi
