#!/bin/bash
# Installs what is missing, builds, starts the local backend on loopback as
# backend, web-UI origin and game portal, and starts KelmTool in a window
# pointed at it (under a virtual X server when this machine has no display).
# The backend prints every request it sees.
#
# The run has its own program folder, build/devrun/program: the built program
# with the movie stand-in of the tests as its Flash plug-in, so entering a
# game shows a game page whose movie talks to the program. build/bin has no
# flash folder, so a normal start never loads the stand-in. What the movie
# is sent goes to build/devrun/movie/seen.jsonl; a script dropped into
# build/devrun/movie/inbox/ runs in the game page.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup-deps.sh"
bash "$root/scripts/build.sh"

state="$root/build/devbackend"
dev="$root/build/devrun"
rm -rf "$state" "$dev"
mkdir -p "$state/res" "$dev/program/flash" "$dev/movie/inbox"
for f in KelmTool updater libkxnative.so libtarnax.so; do
  cp "$root/build/bin/$f" "$dev/program/"
done
cp "$root/build/movie-standin/libnpmovie.so" "$dev/program/flash/"
cp "$root/tests/support/npmovie/onload.js" "$dev/movie/onload.js"

# The proxy loader of the resource list.
proxy_md5="$(printf 'FWS\x0a\x00\x00\x00\x00development proxy loader' |
  /usr/bin/python3 "$root/tests/support/kelmcrypto.py" write-proxy "$state/res/proxyv3.bin")"
cat >"$state/commands.jsonl" <<EOF
{"cmd": "serve", "prefix": "/res/", "dir": "$state/res"}
EOF
# A log key pair of this development run: the program writes its log files
# and seals its log reports under the public half; tests/support/kelmcrypto.py
# decrypt-log and the backend's log-report endpoint read them with the private half.
/usr/bin/python3 "$root/tests/support/kelmcrypto.py" genkey "$state/logkey"
# Development values shared by the program and the local backend only.
consts=(--req-const1 DevRequestConst01 --req-const2 DevReq002 --reply-const1 DevRep001 --reply-const2 DevR2
        --web-signing-key DevWebSigningKey0123456789abcdefghijklm
        --log-signing-key DevLogReportKey0123456789abcdefg --log-private-key "$state/logkey/private.pem")
/usr/bin/python3 "$root/tests/support/backend/backend.py" --state-dir "$state" --no-commands --verbose \
  --commands "$state/commands.jsonl" \
  "${consts[@]}" >"$state/stdout" &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$state/ready.json" ] && break
  kill -0 "$backend_pid" 2>/dev/null || { echo "local backend did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$state/ready.json" ] || { echo "local backend did not start" >&2; exit 1; }

# The backend's certificate comes from a CA made at its start, which the
# program does not trust (it adds no roots), so the development run uses the
# backend's plain-HTTP side.
/usr/bin/python3 - "$state/ready.json" "$state/deployment.json" "$state/logkey/public.pem" "$proxy_md5" <<'PY'
import json, sys
ready = json.load(open(sys.argv[1]))
json.dump({
    "logPublicKey": open(sys.argv[3]).read(),
    "backendBaseUrl": ready["httpBase"],
    "webUiOrigin": ready["httpBase"],
    "dohResolverUrl": ready["dohUrl"],
    "backendPublicKey": ready["publicKey"],
    "apiRequestSignConst1": "DevRequestConst01", "apiRequestSignConst2": "DevReq002",
    "apiReplySignConst1": "DevRep001", "apiReplySignConst2": "DevR2",
    "webSigningKey": "DevWebSigningKey0123456789abcdefghijklm",
    "logReportSigningKey": "DevLogReportKey0123456789abcdefg",
    # The backend's fixture pages stand in for the portal too.
    "portalPlayGameUrl": ready["httpBase"] + "/play-game?_svid=%1&agree=true&download=direct&checkAgree=True&desktopType=1",
    "portalLoginGameUrl": ready["httpBase"] + "/login-game",
    "portalCookieDomain": ready["host"],
    "resourceList": [{"name": "proxyv3.bin", "url": ready["httpBase"] + "/res/proxyv3.bin", "hash": sys.argv[4]}],
}, open(sys.argv[2], "w"), indent=2)
PY
echo "local backend: $(cat "$state/ready.json" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["httpBase"])') (log: $state/requests.jsonl)"
echo "log key: $state/logkey/private.pem (python3 tests/support/kelmcrypto.py decrypt-log --private KEY FILE)"
echo "movie stand-in: $dev/movie (seen.jsonl: what the game page's movie was sent; inbox/: scripts to run in that page)"
export KELM_DEPLOYMENT_FILE="$state/deployment.json" KELM_MOVIE_DIR="$dev/movie"

cd "$dev/program"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  ./KelmTool "$@"
else
  xvfb-run -a -s "-screen 0 1280x800x24" ./KelmTool "$@"
fi
