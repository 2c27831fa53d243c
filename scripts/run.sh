#!/bin/bash
# Installs what is missing, builds, starts the local backend on loopback as
# backend, web-UI origin and game portal, with a mosquitto broker behind it,
# and starts KelmTool in a window pointed at it. The backend prints every
# request it sees.
#
# On a machine without a display the run makes its own screen: a virtual X
# server with a window manager and a tray (scripts/virtual-screen.sh), and a
# VNC server on 127.0.0.1 with a password made for the run, to watch and use
# the program through an SSH tunnel. It prints the line to tunnel and connect
# and the line that saves a picture of the screen. It prints a line when the
# program's window has shown its first page.
#
# The run ends when the program does, with its exit status, and says so when
# nobody asked for that end: a crash, with its signal and where the program's
# crash report is, or a status other than 0. Closing its window offers the update
# first once the program has found it, a few seconds after its start (a close
# before then just ends it), unless this home put it off or the program folder
# already holds the backend's version; the menu's "Cập nhật" (update) asks at
# once in any home, and "Yes" there closes the program's window at once.
# Ctrl-C reaches, of what the run started, only the program, which ends as at
# a logout, without asking; a hang-up (the terminal or the ssh session gone)
# is passed on to it, and the run goes on as after a Ctrl-C. Whatever runs on
# with the terminal gone drops a line it cannot write there: the program's
# lines pass through the run, the backend prints each request itself, and the
# broker and the screen write to their logs only. An updater the program
# leaves running is waited for, a Ctrl-C or a hang-up then included, and the
# run says what it will do: after "Yes" on closing it installs the update
# without a box and ends; after the menu's "Cập nhật" it installs it, shows
# "Cập nhật thành công!" and ends once that box is answered; a download of the
# update stops on its own. Then the run stops the broker, the backend and the
# screen, killing one still running 5 s after SIGTERM.
#
# The run has its own program folder, build/devrun/program, made by
# tests/support/make-program-folder.sh as the journey makes its own: the built
# program as version 1.0.0 with its "manifest.json" and "updater.conf", and
# the movie stand-in of the tests as its Flash plug-in, so entering a game
# shows a game page whose movie talks to the program. Version 1.0.1 of the
# same folder (build/devrun/update), signed with the tests' update key that
# this build trusts, waits on the backend; the program offers it when its
# window is closed and applies it once it has ended, and offers nothing once
# the folder holds it. The folder is kept between runs, with an update the
# user took; it is made afresh when the build changed what it holds, or with
# --fresh. With --profile DIR the program starts as on a machine where it
# never ran: DIR is its home, with its data, config, cache and runtime folders
# inside. Other arguments go to the program. build/bin's flash folder is
# empty, so a normal start never loads the stand-in. What the movie is sent
# goes to build/devrun/movie/seen.jsonl; a script dropped into
# build/devrun/movie/inbox/ runs in the game page.
#
# The program reaches the backend and the broker over HTTPS and a secure
# WebSocket whose certificates come from a CA made for this run. It trusts the
# system's roots only, so it runs in a private mount namespace whose system
# certificate folder also holds that CA (tests/support/trust-ca.sh); the
# machine's own trust store is not touched. This needs root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
fresh=
profile=
while [ $# -gt 0 ]; do
  case "$1" in
    --fresh) fresh=1 ;;
    --profile)
      profile="$(mkdir -p "${2:?--profile needs a folder}" && cd "$2" && pwd)"
      shift
      ;;
    *) break ;;
  esac
  shift
done
echo "checking the Debian packages the run needs"
bash "$root/scripts/setup-deps.sh"
# Only what the run starts: the program, its updater, the native libraries
# (with the Win32 stand-in they link) and the movie stand-in. The backend and
# the broker need no build.
KELM_TARGETS="KelmTool updater kxnative tarnax kelm_win32 npmovie" bash "$root/scripts/build.sh"
py=/usr/bin/python3
support="$root/tests/support"
# A Ctrl-C ends the run (its stop below), not a helper halfway with a Python
# traceback: a helper does its moment's work, then the trap ends the run. A
# hang-up under a shell comes twice (the shell's, then the kernel's as the
# shell ends): each trap ignores both before the stop begins, so that no
# second one cuts it short.
pyhelper() { (trap '' INT && exec "$py" "$@"); }
trap 'trap "" INT HUP; exit 130' INT
trap 'trap "" INT HUP; exit 129' HUP

state="$root/build/devbackend"
dev="$root/build/devrun"
rm -rf "$state"
mkdir -p "$state/res" "$state/mqtt"

# The program folder as the build would make it now, kept only when it
# differs from what the last one was made of.
echo "making the program folder"
made="$root/build/devrun.new"
rm -rf "$made"
bash "$support/make-program-folder.sh" "$root/build/bin" "$root/build/movie-standin/libnpmovie.so" "$made"
built="$(cd "$made" && find . -type f | sort | xargs sha256sum)"
why=
if [ -n "$fresh" ]; then
  why="asked with --fresh"
elif [ ! -f "$dev/built.sha256" ] || [ ! -d "$dev/program" ]; then
  why="there was none"
elif [ "$built" != "$(cat "$dev/built.sha256")" ]; then
  why="the build changed what it holds"
fi
if [ -n "$why" ]; then
  rm -rf "$dev"
  mkdir -p "$dev/movie/inbox" "$dev/update"
  mv "$made" "$dev/program"
  cp "$support/npmovie/onload.js" "$dev/movie/onload.js"
  # Version 1.0.0 in the folder, 1.0.1 on the backend: the same files with
  # a changed program, signed.
  pyhelper - "$dev/program" "$dev/update" "$support/updatekeys" <<'PY'
import base64, hashlib, json, os, shutil, subprocess, sys
prog, site, keys = sys.argv[1:]

def manifest(folder, version, build):
    files = []
    for dirpath, _, names in os.walk(folder):
        for n in sorted(names):
            full = os.path.join(dirpath, n)
            data = open(full, "rb").read()
            files.append({"path": os.path.relpath(full, folder), "size": len(data),
                          "sha256": hashlib.sha256(data).hexdigest()})
    return json.dumps({"fullVersion": version, "buildNumber": build, "product": "KelmTool", "arch": "x64",
                       "files": sorted(files, key=lambda f: f["path"])}, indent=2).encode()

shutil.copytree(prog, site, dirs_exist_ok=True)
with open(os.path.join(site, "KelmTool"), "ab") as f:
    f.write(b"\nKelmTool 1.0.1 of the development run\n")
published = manifest(site, "1.0.1", 101)
installed = manifest(prog, "1.0.0", 100)
open(os.path.join(site, "manifest.json"), "wb").write(published)
sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", os.path.join(keys, "test-update-private.pem")],
                     input=published, capture_output=True, check=True).stdout
open(os.path.join(site, "manifest.json.sig"), "wb").write(base64.b64encode(sig))
open(os.path.join(prog, "manifest.json"), "wb").write(installed)
PY
  echo "$built" >"$dev/built.sha256"
  echo "program folder $dev/program made afresh ($why)"
else
  rm -rf "$made"
  echo "program folder $dev/program kept from the last run (the build has not changed what it holds;" \
    "bash scripts/run.sh --fresh makes it afresh)"
fi

# The broker, the backend and the screen run in sessions of their own, out of
# reach of a Ctrl-C in the terminal: they are stopped once the program has
# ended, in that order, the screen's clients before the screen, each within a
# few seconds.
source "$root/scripts/stop-process.sh"
source "$root/scripts/virtual-screen.sh"
broker= backend=
stop() {
  echo "stopping $1"
  stop_process "$2"
}
cleanup() {
  # A second Ctrl-C, a hang-up or a terminal gone does not cut the stopping
  # short.
  trap '' INT HUP PIPE
  set +e
  [ -n "$broker" ] && stop "the broker" "$broker"
  [ -n "$backend" ] && stop "the backend" "$backend"
  if [ ${#virtual_screen_pids[@]} -gt 0 ]; then
    echo "stopping the screen"
    virtual_screen_stop
  fi
}
trap cleanup EXIT
# Waits until a TCP port of loopback accepts connections.
wait_port() {
  for _ in $(seq 100); do
    pyhelper -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null &&
      return 0
    sleep 0.1
  done
  echo "$2 did not start" >&2
  exit 1
}

echo "starting the broker and the local backend"
# The broker: a plain listener for mosquitto_pub and a plain WebSocket one
# that only the backend reaches, both on loopback and nothing else. Each
# listener's settings follow its own line: "socket_domain" there keeps the
# WebSocket listener on its address (without it, it binds every interface);
# above the listeners it would open the default listener, 1883 on every
# interface, too.
read -r mqtt_port ws_port < <(pyhelper -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
mqtt_key="devrun-$(cut -c1-8 /etc/machine-id 2>/dev/null || echo local)"
mqtt_token="$(pyhelper -c 'import secrets; print(secrets.token_hex(16))')"
admin_password="$(pyhelper -c 'import secrets; print(secrets.token_hex(16))')"
mosquitto_passwd -c -b "$state/mqtt/passwd" "$mqtt_key" "$mqtt_token"
mosquitto_passwd -b "$state/mqtt/passwd" devrun-admin "$admin_password"
cat >"$state/mqtt/acl" <<EOF
user $mqtt_key
topic read kelm/cmd/$mqtt_key

user devrun-admin
topic write kelm/cmd/#
EOF
cat >"$state/mqtt/mosquitto.conf" <<EOF
user $(id -un)
persistence false
log_dest file $state/mqtt/mosquitto.log
allow_anonymous false
password_file $state/mqtt/passwd
acl_file $state/mqtt/acl
listener $mqtt_port 127.0.0.1
listener $ws_port 127.0.0.1
protocol websockets
socket_domain ipv4
EOF
setsid /usr/sbin/mosquitto -c "$state/mqtt/mosquitto.conf" >>"$state/mqtt/mosquitto.log" 2>&1 &
broker=$!
wait_port "$mqtt_port" mosquitto
wait_port "$ws_port" mosquitto

# The proxy loader of the resource list.
proxy_md5="$(printf 'FWS\x0a\x00\x00\x00\x00development proxy loader' |
  pyhelper "$support/kelmcrypto.py" write-proxy "$state/res/proxyv3.bin")"
cat >"$state/commands.jsonl" <<EOF
{"cmd": "serve", "prefix": "/res/", "dir": "$state/res"}
{"cmd": "serve", "prefix": "/update/", "dir": "$dev/update"}
EOF
# A log key pair of this development run: the program writes its log files
# and seals its log reports under the public half; tests/support/kelmcrypto.py
# decrypt-log and the backend's log-report endpoint read them with the private half.
pyhelper "$support/kelmcrypto.py" genkey "$state/logkey"
# Development values shared by the program and the local backend only.
consts=(--req-const1 DevRequestConst01 --req-const2 DevReq002 --reply-const1 DevRep001 --reply-const2 DevR2
        --web-signing-key DevWebSigningKey0123456789abcdefghijklm
        --log-signing-key DevLogReportKey0123456789abcdefg --log-private-key "$state/logkey/private.pem")
setsid $py "$support/backend/backend.py" --state-dir "$state" --no-commands --verbose \
  --commands "$state/commands.jsonl" --mqtt-upstream "$ws_port" \
  "${consts[@]}" >"$state/stdout" &
backend=$!
for _ in $(seq 100); do
  [ -s "$state/ready.json" ] && break
  kill -0 "$backend" 2>/dev/null || { echo "local backend did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$state/ready.json" ] || { echo "local backend did not start" >&2; exit 1; }

# The update server of this run's backend, and the deployment settings.
pyhelper - "$state" "$dev/program" "$proxy_md5" "$mqtt_key" "$mqtt_token" <<'PY'
import json, os, sys
state, prog, proxy_md5, mqtt_key, mqtt_token = sys.argv[1:]
ready = json.load(open(os.path.join(state, "ready.json")))
base = ready["base"]
json.dump({"manifestUrl": base + "/update/manifest.json"}, open(os.path.join(prog, "updater.conf"), "w"), indent=2)

json.dump({
    "logPublicKey": open(os.path.join(state, "logkey", "public.pem")).read(),
    "backendBaseUrl": base,
    "webUiOrigin": base,
    "dohResolverUrl": ready["dohUrl"],
    "backendPublicKey": ready["publicKey"],
    "apiRequestSignConst1": "DevRequestConst01", "apiRequestSignConst2": "DevReq002",
    "apiReplySignConst1": "DevRep001", "apiReplySignConst2": "DevR2",
    "webSigningKey": "DevWebSigningKey0123456789abcdefghijklm",
    "logReportSigningKey": "DevLogReportKey0123456789abcdefg",
    # The backend's portal pages stand in for the portal.
    "portalPlayGameUrl": base + "/play-game?_svid=%1&agree=true&download=direct&checkAgree=True&desktopType=1",
    "portalLoginGameUrl": base + "/login-game?download=direct&mode=keep",
    "portalCookieDomain": ready["host"],
    "mqttKey": mqtt_key,
    "mqttToken": mqtt_token,
    "resourceList": [{"name": "proxyv3.bin", "url": base + "/res/proxyv3.bin", "hash": proxy_md5}],
}, open(os.path.join(state, "deployment.json"), "w"), indent=2)
PY
base="$(pyhelper -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"])' "$state/ready.json")"
fullVersion() { pyhelper -c 'import json,sys; print(json.load(open(sys.argv[1]))["fullVersion"])' "$1"; }
version="$(fullVersion "$dev/program/manifest.json")"
published="$(fullVersion "$dev/update/manifest.json")"
if [ "$version" = "$published" ]; then
  update_line="update: none to offer, the program folder already holds $version, the version on the backend"
  closing="it has no update to offer"
else
  update_line="update: $published on the backend, which KelmTool finds a few seconds after its start and then
  offers when its window is closed (a close before then just ends it), unless this home answered \"No\" within
  ten days (then closing offers nothing; to be asked again, choose \"Cập nhật\" (update) in the menu, which
  asks at once in any home, and \"Yes\" there closes KelmTool's window at once); the program folder holds $version"
  closing="once it has found the update, a few seconds after its start, it offers it first, unless put off"
fi
cat <<EOF
local backend: $base (log: $state/requests.jsonl)
portal login: any non-empty name and password
log key: $state/logkey/private.pem (python3 tests/support/kelmcrypto.py decrypt-log --private KEY FILE)
movie stand-in: $dev/movie (seen.jsonl: what the game page's movie was sent; inbox/: scripts to run in that page)
$update_line
remote command, e.g.: mosquitto_pub -h 127.0.0.1 -p $mqtt_port -u devrun-admin -P $admin_password \\
  -t kelm/cmd/$mqtt_key -m '{"id":"1","action":{"type":"navigate","payload":{"screen":"serverlist.html"}},"notice":{"title":"KelmTool","message":"Máy chủ mới đã mở"}}'
EOF
export KELM_DEPLOYMENT_FILE="$state/deployment.json" KELM_MOVIE_DIR="$dev/movie"

# No display: a virtual screen (the tray up before the program looks for
# one), and a VNC server on loopback for a viewer at the far end of an SSH
# tunnel.
start_screen() {
  local dir="$1" port password host ssh_port
  echo "no display here: starting a virtual screen, its window manager and tray, and a VNC server to share it"
  virtual_screen_start "$dir" 1280x800 || exit 1

  # A VNC password has 8 characters.
  password="$(pyhelper -c 'import secrets; print(secrets.token_urlsafe(6))')"
  x11vnc -storepasswd "$password" "$dir/vncpasswd" >/dev/null 2>&1
  setsid x11vnc -display "$DISPLAY" -localhost -no6 -rfbauth "$dir/vncpasswd" -forever -shared \
    >"$dir/x11vnc.out" 2>"$dir/x11vnc.log" &
  virtual_screen_pids=($! "${virtual_screen_pids[@]}")
  virtual_screen_wait 'grep -q "^PORT=" "$dir/x11vnc.out"' "the VNC server" "$dir/x11vnc.log" || exit 1
  port="$(sed -n 's/^PORT=//p' "$dir/x11vnc.out")"

  # This machine as the far end reached it: the address and port of this
  # SSH session, or else the host name.
  read -r _ _ host ssh_port <<<"${SSH_CONNECTION:-- - $HOSTNAME 22}"
  [ "$ssh_port" = 22 ] && ssh_port= || ssh_port=" -p $ssh_port"
  cat <<EOF
no display here: KelmTool shows on a virtual screen ($DISPLAY, 1280x800) that a VNC server on 127.0.0.1:$port shares
watch and use it from your own machine with a VNC viewer, password $password:
  ssh -f -L 5900:127.0.0.1:$port$ssh_port $(id -un)@$host sleep 10 && vncviewer localhost:5900
save a picture of the screen, here: vncsnapshot -quiet -passwd $dir/vncpasswd 127.0.0.1::$port screen.jpg
end the run by closing KelmTool's window ($closing) or with Ctrl-C here (it ends without asking)
EOF
}

[ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || start_screen "$dev/screen"
if [ -n "$profile" ]; then
  mkdir -m 700 -p "$profile/.local/share" "$profile/.config" "$profile/.cache" "$profile/runtime"
  export HOME="$profile" XDG_DATA_HOME="$profile/.local/share" XDG_CONFIG_HOME="$profile/.config" \
    XDG_CACHE_HOME="$profile/.cache" XDG_RUNTIME_DIR="$profile/runtime"
  echo "profile: $profile"
elif [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  # A desktop session gives each user a private runtime folder; a root shell
  # over ssh has none.
  export XDG_RUNTIME_DIR="$dev/runtime"
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
fi

# The program's log goes on to the terminal as it is, with one line of the
# run's own once the log says the window shows its first page, counted from
# the program's start written in $1. Ctrl-C is meant for the program alone.
# The updater it leaves running writes here too, so this reads on after a
# hang-up and when the terminal is gone: a line it cannot pass on is dropped.
announce_up() {
  local line shown= tenths
  trap '' INT HUP PIPE
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" || :
    if [ -z "$shown" ] && [[ "$line" == *"[startup] reveal webview"* ]]; then
      shown=1
      tenths=$(((${EPOCHREALTIME//[!0-9]/} - $(<"$1")) / 100000))
      printf 'KelmTool is up (window shown after %d.%d s)\n' $((tenths / 10)) $((tenths % 10)) || :
    fi
  done
}

cd "$dev/program"
echo "starting KelmTool in $dev/program"
# The program's start is taken in the namespace, after the certificates'
# copy; the same process then becomes the program. scripts/run-program.py
# runs it and says how it ended through a pipe, which the run reads: bash runs
# a trap while it reads, and a pipe's end cannot be lost as a child's status
# can be across a trap. It also says, in a line after the program's last, an
# end nobody asked for: a crash, with the signal and the crash report, or the
# program's status. A Ctrl-C or a hang-up that reaches the run is passed
# on, the program ends as at a logout, and the run goes on as after a Ctrl-C,
# keeping the screen and the backend until the program and its updater are
# done; one that comes before the program has started keeps it from
# starting. A hang-up reaches only the run when it leads its terminal's
# session (ssh -t host run.sh), and the whole job under a shell that typed
# the command (an ssh login); Ctrl-C reaches the whole job from the terminal.
exec {log}> >(announce_up "$state/started" >&2) {out}>&1
stop="$state/stop" runner=
# Where KelmTool writes a crash report: "crash" in its data folder.
crash_dir="${XDG_DATA_HOME:-$HOME/.local/share}/KelmVollo/crash"
pass_on() {
  # Written first: the runner looks for it once it takes the signals, so
  # one that came as it started is not lost.
  echo "$1" >"$stop"
  [ -z "$runner" ] || kill -"$1" "$runner" 2>/dev/null || :
}
trap 'pass_on HUP' HUP
trap 'pass_on INT' INT
exec {ended}< <(
  trap '' INT HUP
  exec "$py" "$root/scripts/run-program.py" "$stop" "$crash_dir" \
    "$support/trust-ca.sh" "$state/ca.pem" "$state/certs" \
    /bin/bash -c 'echo "${EPOCHREALTIME//[!0-9]/}" >"$0" && exec "$@"' "$state/started" ./KelmTool "$@" \
    3>&1 >&"$out" 2>&"$log"
)
runner=$!
exec {log}>&-
# A signal as the runner was started.
[ ! -s "$stop" ] || kill -"$(<"$stop")" "$runner" 2>/dev/null || :
code=
until read -r -u "$ended" code; do
  # Above 128: a trap ran. Else the runner ended without a word.
  [ $? -gt 128 ] || break
done
exec {ended}<&- {out}>&-
if [ -z "$code" ]; then
  # No word: the runner ended before it could say one. A signal the run took
  # may have ended it as it started, before it ignored that signal; else it
  # failed.
  if [ -s "$stop" ]; then code=$((128 + $(kill -l "$(<"$stop")"))); else code=1; fi
fi
# An update the user accepts on closing is applied by the updater once the
# program has ended, and an update being fetched is stopped by it; the run,
# its virtual screen and its backend stay until the updater is done, or it
# would lose its display and its server halfway: a Ctrl-C or a hang-up now
# ends nothing, and a terminal gone only drops the lines.
trap '' INT HUP PIPE
$py "$root/scripts/wait-updater.py" "$dev/program"
exit $code
