#!/bin/bash
# Configures and builds (parallel). Usage: build.sh [DIR [CMAKE-OPTION...]]
# DIR defaults to build/; the options go to the configure step. Everything is
# built, or only the targets KELM_TARGETS names (separated by spaces).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
shift $(($# > 0 ? 1 : 0))
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths relative to the checkout, so another clone of it reuses the cache.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
echo "configuring $dir"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
targets=()
for t in ${KELM_TARGETS:-}; do targets+=(--target "$t"); done
echo "building ${KELM_TARGETS:-everything} in $dir"
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
