#!/bin/bash
# Installs what is missing, builds, and runs every test; then builds the suite
# a second time with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/) and runs it again. KELM_SANITIZE=0 skips the second run for a
# quicker local check. Arguments go to every ctest run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup-deps.sh"
rc=0
bash "$root/scripts/build.sh"
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)" "$@") || rc=1
if [ "${KELM_SANITIZE:-1}" = 1 ]; then
  bash "$root/scripts/build.sh" "$root/build-asan" -DKELM_SANITIZE=ON -DKELM_BUILD_BENCH=OFF
  (cd "$root/build-asan" && ctest --output-on-failure -j "$(nproc)" "$@") || rc=1
fi
exit $rc
