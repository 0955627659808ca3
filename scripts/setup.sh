#!/usr/bin/env bash
# Installs every dependency (Debian 12, with apt-get) and builds the project.
# Safe to run again: it installs only what is missing and rebuilds only what
# changed.
#
#   scripts/setup.sh [BUILD_DIR [CMAKE_OPTION...]]
#
# VELMORA_BUILD_TARGET names one target to build instead of all of them.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config ccache clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev nlohmann-json3-dev libutf8proc-dev
  uuid-dev libssl-dev libglib2.0-dev
  socat
  chromium
  # the real-browser test's Firefox, and zip to pack its test extension
  firefox-esr zip
  clang-16 libclang-rt-16-dev
  # llvm-symbolizer on PATH, which the sanitizers run to name the functions in their reports
  llvm-14
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir=${1:-build}
shift || true
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON

# Compiled objects are cached across builds and clones on this machine. Paths
# under the clone are hashed relative to it, and the working directory is left
# out, so a clone in another folder (as CI makes) hits the same entries.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR="$werror" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" ${VELMORA_BUILD_TARGET:+--target "$VELMORA_BUILD_TARGET"}
