#!/usr/bin/env bash
# Installs every Debian 12 package the project builds, tests and benchmarks with.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ccache
  # asynchronous runtime and child processes (Asio, Process v2)
  libboost1.81-dev
  # window, dialogs, web view, page schemes
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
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
  # synthetic score-sheet photographs for the recognition tests
  imagemagick fonts-dkg-handwriting
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
