#!/bin/bash
# Takes the README's pictures again from what the development run shows: starts
# scripts/run.sh on the virtual screen it makes without a display (its window
# manager and tray, scripts/virtual-screen.sh), with a profile of its own and a
# program folder made afresh, so the program shows what a first start shows
# (its default language, no saved account, no choice of an earlier run, no
# update taken yet), and uses it as a person would, with the keyboard
# (xdotool): logs in through the portal's form, goes to the home page with
# "Trang chủ", sends the remote command the run prints, enters a server's game,
# opens the program's menu there and clears the cache from it. The screen is
# grabbed at each of these steps (ImageMagick's import) into docs/screenshots.
# Needs root, as run.sh does; installs xdotool and ImageMagick when missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Only this script drives a screen from the shell; run.sh installs the rest.
if ! command -v xdotool >/dev/null || ! command -v import >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends xdotool imagemagick >/dev/null
fi
py=/usr/bin/python3
out="$root/docs/screenshots"
work="$(mktemp -d)"
requests="$root/build/devbackend/requests.jsonl"
runlog="$work/run.log"
source "$root/scripts/virtual-screen.sh"
run=
cleanup() {
  # The screen goes after its clients.
  [ -z "$run" ] || kill "$run" 2>/dev/null || true
  virtual_screen_stop
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "readme-shots: $*" >&2
  import -window root "$work/failed.png" 2>/dev/null && cp "$work/failed.png" "$root/build/readme-shots-failed.png" &&
    echo "the screen then: build/readme-shots-failed.png" >&2
  tail -n 30 "$runlog" >&2 || true
  exit 1
}
# Waits (at most $2 s) until the command in $1 succeeds.
wait_for() {
  for _ in $(seq $((${2:-120} * 5))); do
    eval "$1" && return 0
    sleep 0.2
  done
  fail "waited in vain for: $1"
}
# How often the backend served a path, and the program logged a text.
served() { grep -c "\"path\": \"$1\"" "$requests" 2>/dev/null || true; }
logged() { grep -c -F -- "$1" "$runlog" 2>/dev/null || true; }
shot() {
  import -window root "$out/$1.png"
  echo "took docs/screenshots/$1.png"
}
keys() {
  xdotool windowfocus --sync "$1" 2>/dev/null || true
  shift
  for k in "$@"; do
    xdotool key "$k"
    sleep 0.3
  done
}
# Keys for the page in the window, counted from its start: a click on a blank
# spot first leaves no control of the page with the keyboard, wherever the
# window manager and the last page left it.
page_keys() {
  xdotool mousemove --window "$1" 500 500 click 1
  sleep 0.3
  keys "$@"
}

# The virtual screen the run makes without a display, a little larger than
# the program's window in its frame; run.sh then sees a display and makes
# none.
virtual_screen_start "$work/screen" 1056x680 || exit 1

# The development run, which builds first.
bash "$root/scripts/run.sh" --fresh --profile "$work/profile" >"$runlog" 2>&1 &
run=$!
wait_for 'grep -q "^remote command, e.g.:" "$runlog"' 1200
window() { xdotool search --onlyvisible --name '^KelmTool' 2>/dev/null | head -n1; }
wait_for '[ -n "$(window)" ] && [ "$(served /clientui/kt/home.html)" -gt 0 ]' 120
wait_for '[ "$(logged "KelmTool is up (window shown after ")" -gt 0 ]' 120
sleep 2
main="$(window)"

# The broker's port, the admin password, the topic and the message of the
# remote command line that run.sh printed.
port="$(sed -n 's/.*mosquitto_pub -h 127.0.0.1 -p \([0-9]*\) .*/\1/p' "$runlog")"
password="$(sed -n 's/.* -u devrun-admin -P \([0-9a-f]*\) .*/\1/p' "$runlog")"
topic="$(sed -n 's/^ *-t \([^ ]*\) -m .*/\1/p' "$runlog")"
printed="$(sed -n "s/^ *-t [^ ]* -m '\(.*\)'\$/\1/p" "$runlog")"
command_() {
  mosquitto_pub -h 127.0.0.1 -p "$port" -u devrun-admin -P "$password" -t "$topic" -m "$1"
}

# Log in: the home page's third control is "Đăng nhập"; the portal's form
# then has the cursor in its name field.
helped="$(logged "[vl] them script phu vao man dang nhap")"
page_keys "$main" Tab Tab Tab Return
wait_for '[ "$(logged "[vl] them script phu vao man dang nhap")" -gt "$helped" ]' 60
sleep 1
lists="$(served /clientui/kt/serverlist.html)"
xdotool type --delay 60 "NguoiChoi1"
keys "$main" Tab
xdotool type --delay 60 "mat khau 1"
keys "$main" Return
wait_for '[ "$(served /api/v5/zing/save)" -gt 0 ] && [ "$(served /clientui/kt/serverlist.html)" -gt "$lists" ]' 60

# The login landed on the server list; "Trang chủ", the menu bar's second
# entry, goes to the home page.
homes="$(served /clientui/kt/home.html)"
keys "$main" Alt_L Right Return
wait_for '[ "$(served /clientui/kt/home.html)" -gt "$homes" ]' 60
sleep 2
shot home

# The remote command the run printed: the server list and the notice by the tray.
lists="$(served /clientui/kt/serverlist.html)"
command_ "$printed"
wait_for '[ "$(served /clientui/kt/serverlist.html)" -gt "$lists" ]' 60
noticed=$SECONDS
sleep 3
shot remote-command

# Enter the first server's game; the balloon is gone before the next picture.
plays="$(served /play-game)"
page_keys "$main" Tab Tab Return
wait_for '[ "$(served /play-game)" -gt "$plays" ]' 60
wait_for '[ -s "$root/build/devrun/movie/seen.jsonl" ]' 60
while [ $((SECONDS - noticed)) -lt 15 ]; do sleep 1; done
sleep 2
keys "$main" Alt_L Right Right Down
sleep 1
shot game-menu
keys "$main" Escape Escape Escape
sleep 1

# Clear the cache from the same menu bar: the box asks, OK (Tab from
# Cancel), and the notice by the tray says how it went.
visible() { xdotool search --onlyvisible --name . 2>/dev/null | sort; }
visible >"$work/before"
keys "$main" Alt_L Left Return
wait_for '[ -n "$(visible | comm -13 "$work/before" -)" ]' 60
sleep 1
box="$(visible | comm -13 "$work/before" - | head -n1)"
keys "$box" Tab Return
wait_for '[ "$(logged "[#A1001]")" -gt 0 ]' 240
sleep 3
shot notice

# End the program as a logout would; run.sh stops its backend and broker.
for exe in /proc/[0-9]*/exe; do
  [ "$(readlink "$exe" 2>/dev/null)" = "$root/build/devrun/program/KelmTool" ] && kill "$(basename "$(dirname "$exe")")"
done
wait "$run" || true
run=
echo "README pictures taken again in docs/screenshots"
