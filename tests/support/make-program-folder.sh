#!/bin/bash
# make-program-folder.sh BIN MOVIE_PLUGIN FOLDER
# Makes FOLDER a program folder as an installer would ship it, from the
# build's BIN folder: the program, the updater and every library of ours the
# program loads, with the movie stand-in (MOVIE_PLUGIN) as the Flash plug-in
# in its "flash" folder. The development run and the journey start the
# program from such a folder; it runs wherever it is put.
set -euo pipefail
bin="$1" movie="$2" folder="$3"
mkdir -p "$folder/flash"
# libkelm_win32.so is linked by the program and by both native libraries;
# libkxnative.so and libtarnax.so are loaded at run time from the program's folder.
for f in KelmTool updater libkelm_win32.so libkxnative.so libtarnax.so; do
  cp "$bin/$f" "$folder/"
done
cp "$movie" "$folder/flash/libnpmovie.so"
