# A virtual X screen for a machine without a display, sourced by run.sh and
# readme-shots.sh: an X server whose authority file only this user reads, a
# window manager (blackbox) that frames every window with a close button and
# keeps dialogs above their window, and a tray (trayer) for the program's
# notices. Each is up before the next starts, the tray before the program
# looks for one.
#
# virtual_screen_start DIR WIDTHxHEIGHT makes DIR afresh, starts the screen
# and exports DISPLAY and XAUTHORITY; on failure it names what did not start
# and its log in DIR, and returns 1. It is virtual_screen_server (up once a
# client holding the cookie is let in) and then virtual_screen_desktop.
# virtual_screen_pids lists what they started, the last started first;
# virtual_screen_stop stops them in that order, the screen's clients before
# the screen, each within a few seconds (scripts/stop-process.sh).

source "$(dirname "${BASH_SOURCE[0]}")/stop-process.sh"
virtual_screen_pids=()

virtual_screen_start() {
  virtual_screen_server "$1" "$2" && virtual_screen_desktop "$1"
}

virtual_screen_server() {
  local dir="$1" size="$2" cookie
  rm -rf "$dir"
  mkdir -m 700 -p "$dir"
  touch "$dir/server-auth" "$dir/Xauthority"
  cookie="$(mcookie)"
  # The server takes the cookie whatever display its entry names; clients
  # look up their display's entry, written once the number is known.
  xauth -q -f "$dir/server-auth" add :0 . "$cookie"
  # Without -noreset the server resets whenever its last client leaves and
  # drops the connections still being set up then: a check that connects and
  # leaves (is the tray up yet?) would cut off a client starting beside it.
  setsid Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset -auth "$dir/server-auth" \
    3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  virtual_screen_pids=($!)
  virtual_screen_wait '[ -s "$dir/display" ]' "the virtual screen" "$dir/xvfb.log" || return 1
  export DISPLAY=":$(head -n1 "$dir/display")" XAUTHORITY="$dir/Xauthority"
  xauth -q add "$DISPLAY" . "$cookie"
  virtual_screen_wait 'xdpyinfo >/dev/null 2>&1' "the virtual screen" "$dir/xvfb.log"
}

virtual_screen_desktop() {
  local dir="$1"
  # Its settings file in DIR, so the user's own stays untouched.
  setsid blackbox -rc "$dir/blackboxrc" >"$dir/blackbox.log" 2>&1 &
  virtual_screen_pids=($! "${virtual_screen_pids[@]}")
  virtual_screen_wait 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' \
    "the window manager" "$dir/blackbox.log" || return 1

  setsid trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    --transparent false >"$dir/trayer.log" 2>&1 &
  virtual_screen_pids=($! "${virtual_screen_pids[@]}")
  virtual_screen_wait 'xwininfo -root -tree 2>/dev/null | grep -q "\"panel\""' "the tray" "$dir/trayer.log"
}

# Waits until the test in $1 holds, while the process last started lives: a
# minute, as a busy machine can take seconds. Else names $2 and its log $3.
virtual_screen_wait() {
  for _ in $(seq 600); do
    eval "$1" && return 0
    kill -0 "${virtual_screen_pids[0]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "$2 did not start (its log: $3)" >&2
  return 1
}

virtual_screen_stop() {
  local p
  for p in "${virtual_screen_pids[@]}"; do
    stop_process "$p"
  done
  virtual_screen_pids=()
}
