#!/bin/bash
# Installs what is missing, builds, starts the local backend on loopback as
# backend, web-UI origin and game portal, with a mosquitto broker behind it,
# and starts KelmTool in a window pointed at it (under a virtual X server with
# a tray when this machine has no display). The backend prints every request
# it sees.
#
# The run has its own program folder, build/devrun/program, made by
# tests/support/make-program-folder.sh as the journey makes its own: the built
# program as version 1.0.0 with its "manifest.json" and "updater.conf", and the
# movie stand-in of the tests as its Flash plug-in, so entering a game shows a
# game page whose movie talks to the program. Version 1.0.1 of the same folder
# (build/devrun/update), signed with the tests' update key that this build
# trusts, waits on the backend; the program offers it and applies it when it
# closes. The folder is kept between runs, with an update the user took; it is
# made afresh when the build changed what it holds, or with --fresh as the
# first argument. Other arguments go to the program. build/bin has no flash
# folder, so a normal start never loads the stand-in. What the movie is sent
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
if [ "${1:-}" = --fresh ]; then
  fresh=1
  shift
fi
echo "checking the Debian packages the run needs"
bash "$root/scripts/setup-deps.sh"
# Only what the run starts: the program, its updater, the native libraries
# (with the Win32 stand-in they link) and the movie stand-in. The backend and
# the broker need no build.
KELM_TARGETS="KelmTool updater kxnative tarnax kelm_win32 npmovie" bash "$root/scripts/build.sh"
py=/usr/bin/python3
support="$root/tests/support"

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
  $py - "$dev/program" "$dev/update" "$support/updatekeys" <<'PY'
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

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
# Waits until a TCP port of loopback accepts connections.
wait_port() {
  for _ in $(seq 100); do
    $py -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null &&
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
read -r mqtt_port ws_port < <($py -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
mqtt_key="devrun-$(cut -c1-8 /etc/machine-id 2>/dev/null || echo local)"
mqtt_token="$($py -c 'import secrets; print(secrets.token_hex(16))')"
admin_password="$($py -c 'import secrets; print(secrets.token_hex(16))')"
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
/usr/sbin/mosquitto -c "$state/mqtt/mosquitto.conf" 2>>"$state/mqtt/mosquitto.log" &
pids+=($!)
wait_port "$mqtt_port" mosquitto
wait_port "$ws_port" mosquitto

# The proxy loader of the resource list.
proxy_md5="$(printf 'FWS\x0a\x00\x00\x00\x00development proxy loader' |
  $py "$support/kelmcrypto.py" write-proxy "$state/res/proxyv3.bin")"
cat >"$state/commands.jsonl" <<EOF
{"cmd": "serve", "prefix": "/res/", "dir": "$state/res"}
{"cmd": "serve", "prefix": "/update/", "dir": "$dev/update"}
EOF
# A log key pair of this development run: the program writes its log files
# and seals its log reports under the public half; tests/support/kelmcrypto.py
# decrypt-log and the backend's log-report endpoint read them with the private half.
$py "$support/kelmcrypto.py" genkey "$state/logkey"
# Development values shared by the program and the local backend only.
consts=(--req-const1 DevRequestConst01 --req-const2 DevReq002 --reply-const1 DevRep001 --reply-const2 DevR2
        --web-signing-key DevWebSigningKey0123456789abcdefghijklm
        --log-signing-key DevLogReportKey0123456789abcdefg --log-private-key "$state/logkey/private.pem")
$py "$support/backend/backend.py" --state-dir "$state" --no-commands --verbose \
  --commands "$state/commands.jsonl" --mqtt-upstream "$ws_port" \
  "${consts[@]}" >"$state/stdout" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$state/ready.json" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "local backend did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$state/ready.json" ] || { echo "local backend did not start" >&2; exit 1; }

# The update server of this run's backend, and the deployment settings.
$py - "$state" "$dev/program" "$proxy_md5" "$mqtt_key" "$mqtt_token" <<'PY'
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
base="$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"])' "$state/ready.json")"
version="$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["fullVersion"])' "$dev/program/manifest.json")"
cat <<EOF
local backend: $base (log: $state/requests.jsonl)
portal login: any non-empty name and password
log key: $state/logkey/private.pem (python3 tests/support/kelmcrypto.py decrypt-log --private KEY FILE)
movie stand-in: $dev/movie (seen.jsonl: what the game page's movie was sent; inbox/: scripts to run in that page)
update: 1.0.1 on the backend, offered when the program closes; the program folder holds $version
remote command, e.g.: mosquitto_pub -h 127.0.0.1 -p $mqtt_port -u devrun-admin -P $admin_password \\
  -t kelm/cmd/$mqtt_key -m '{"id":"1","action":{"type":"navigate","payload":{"screen":"serverlist.html"}},"notice":{"title":"KelmTool","message":"Hello"}}'
EOF
export KELM_DEPLOYMENT_FILE="$state/deployment.json" KELM_MOVIE_DIR="$dev/movie"
# A desktop session gives each user a private runtime folder; a root shell
# under xvfb-run has none.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$dev/runtime"
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
fi

# An update the user accepts on closing is applied by the updater once the
# program has ended; the run, its virtual screen and its backend stay until
# the updater is done, or it would lose its display and its server halfway.
# (One python process reads the process list: a readlink process per entry
# took tens of seconds on a busy machine.)
wait_updater() {
  /usr/bin/python3 - "$1" <<'PY'
import json, os, sys, time
folder = sys.argv[1]
real = os.path.realpath(folder) + "/"

def updaters():
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid).startswith(real):
                found.append(pid)
        except OSError:
            pass
    return found

said = False
while updaters():
    if not said:
        print("KelmTool has ended; the updater (process %s) applies the update that was accepted:"
              " waiting for it to end" % ", ".join(updaters()), flush=True)
        said = True
    time.sleep(0.2)
print("program folder %s: version %s" % (folder, json.load(open(folder + "/manifest.json"))["fullVersion"]))
PY
}

cd "$dev/program"
echo "starting KelmTool in $dev/program"
start=("$support/trust-ca.sh" "$state/ca.pem" "$state/certs" ./KelmTool "$@")
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  code=0
  "${start[@]}" || code=$?
  wait_updater "$dev/program"
  exit $code
else
  # A tray on the virtual screen shows the program's notices; it is up
  # before the program looks for one.
  # (xvfb-run's own shell passes no functions on.)
  xvfb-run -a -s "-screen 0 1280x800x24" /bin/bash -c "$(declare -f wait_updater)"'
    trayer --edge top --align right --widthtype request --height 24 --SetDockType true --transparent false &
    tray=$!
    for _ in $(seq 100); do xwininfo -root -children 2>/dev/null | grep -q "\"panel\"" && break; sleep 0.1; done
    prog="$1"; shift
    "$@"; code=$?
    wait_updater "$prog"
    kill $tray 2>/dev/null; exit $code' run "$dev/program" "${start[@]}"
fi
