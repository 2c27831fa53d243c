#!/bin/bash
# Takes the README's screenshots again: runs the journey test on the real
# program and copies the pictures the README shows into docs/screenshots.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup-deps.sh"
bash "$root/scripts/build.sh"
(cd "$root/build" && ctest -R '^test_journey$' --output-on-failure)
shots="$root/build/journey-artefacts"
mkdir -p "$root/docs/screenshots"
cp "$shots/01-home.png" "$root/docs/screenshots/home.png"
cp "$shots/06-game-menu.png" "$root/docs/screenshots/game-menu.png"
cp "$shots/08a-cache-notice.png" "$root/docs/screenshots/notice.png"
echo "README screenshots taken again in docs/screenshots"
