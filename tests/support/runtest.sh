#!/bin/bash
# Runs one test executable in a fresh private home: its own data, config, cache,
# runtime and temporary folders, offscreen. Usage: runtest.sh ROOT EXECUTABLE [ARGS...]
set -e
root="$1"; shift
rm -rf "$root"
mkdir -p "$root"/{home,data,config,cache,run,tmp}
chmod 700 "$root/run"
export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
       XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp" \
       QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY
cd "$root"
exec "$@"
