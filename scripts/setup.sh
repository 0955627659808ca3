#!/usr/bin/env bash
# Installs every dependency (Debian 12, with apt-get) and builds the project.
# Safe to run again: it installs only what is missing and rebuilds only what
# changed.
#
#   scripts/setup.sh [BUILD_DIR [CMAKE_OPTION...]]
#   scripts/setup.sh --programs [BUILD_DIR [TARGET...]]
#
# --programs installs only what the programs need and builds only them (or
# the named targets), without the tests and benchmarks and their tools.
# VELMORA_BUILD_TARGET names the targets to build instead of all of them.
set -euo pipefail
cd "$(dirname "$0")/.."

programs_only=false
if [[ ${1:-} == --programs ]]; then
  programs_only=true
  shift
fi

# What building the programs needs.
program_packages=(
  build-essential cmake pkg-config ccache
  libsimdjson-dev nlohmann-json3-dev libutf8proc-dev
  uuid-dev libssl-dev libglib2.0-dev libseccomp-dev
)
# What the tests, benchmarks and fuzzers need besides.
test_packages=(
  clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  socat
  chromium
  # the real-browser test's Firefox, and zip to pack its test extension
  firefox-esr zip
  clang-16 libclang-rt-16-dev
  # llvm-symbolizer on PATH, which the sanitizers run to name the functions in their reports
  llvm-14
  # scripts/package.sh: the Debian package, its manual pages and its checks
  dpkg-dev help2man lintian
  # the Flatpak suite: its repository, installations, sandboxes, session bus
  # and the flatpak-spawn its apps start the bridge with
  flatpak flatpak-xdg-utils ostree bubblewrap dbus dbus-user-session
  # the package suite's signing certificates, and openssl speed beside codesign_bench
  openssl
)
packages=("${program_packages[@]}")
$programs_only || packages+=("${test_packages[@]}")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir=${1:-build}
shift || true
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
if $programs_only; then
  # shellcheck source=scripts/build-options.sh
  source scripts/build-options.sh
  options=("${plain_options[@]}" -DVELMORA_TESTS=OFF -DVELMORA_BENCHMARKS=OFF)
  targets="$*"
  set --
else
  # Stated every time, so a folder the programs alone were built in gets its
  # tests back.
  options=(-DVELMORA_TESTS=ON -DVELMORA_BENCHMARKS=ON)
  targets=${VELMORA_BUILD_TARGET:-}
fi

# Compiled objects are cached across builds and clones on this machine. Paths
# under the clone are hashed relative to it, and the working directory is left
# out, so a clone in another folder (as CI makes) hits the same entries.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR="$werror" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${options[@]}" "$@" >/dev/null
# shellcheck disable=SC2086 # the targets are a list
cmake --build "$build_dir" -j "$(nproc)" ${targets:+--target $targets}
