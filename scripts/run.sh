#!/bin/bash
# Installs what is missing, builds, and starts KelmTool in a window
# (under a virtual X server when this machine has no display).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup-deps.sh"
bash "$root/scripts/build.sh"
cd "$root/build/bin"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec ./KelmTool "$@"
else
  exec xvfb-run -a -s "-screen 0 1280x800x24" ./KelmTool "$@"
fi
