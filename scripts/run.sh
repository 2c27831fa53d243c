#!/bin/bash
# Installs what is missing, builds, starts the local backend on loopback and
# starts KelmTool in a window pointed at it (under a virtual X server when this
# machine has no display). The backend prints every request it sees.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup-deps.sh"
bash "$root/scripts/build.sh"

state="$root/build/devbackend"
rm -rf "$state"
mkdir -p "$state"
# A log key pair of this development run: the program writes its log files
# and seals its log reports under the public half; tests/support/kelmcrypto.py
# decrypt-log and the backend's log-report endpoint read them with the private half.
/usr/bin/python3 "$root/tests/support/kelmcrypto.py" genkey "$state/logkey"
# Development values shared by the program and the local backend only.
consts=(--req-const1 DevRequestConst01 --req-const2 DevReq002 --reply-const1 DevRep001 --reply-const2 DevR2
        --web-signing-key DevWebSigningKey0123456789abcdefghijklm
        --log-signing-key DevLogReportKey0123456789abcdefg --log-private-key "$state/logkey/private.pem")
/usr/bin/python3 "$root/tests/support/backend/backend.py" --state-dir "$state" --no-commands --verbose \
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
/usr/bin/python3 - "$state/ready.json" "$state/deployment.json" "$state/logkey/public.pem" <<'PY'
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
}, open(sys.argv[2], "w"), indent=2)
PY
echo "local backend: $(cat "$state/ready.json" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["httpBase"])') (log: $state/requests.jsonl)"
echo "log key: $state/logkey/private.pem (python3 tests/support/kelmcrypto.py decrypt-log --private KEY FILE)"
export KELM_DEPLOYMENT_FILE="$state/deployment.json"

cd "$root/build/bin"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  ./KelmTool "$@"
else
  xvfb-run -a -s "-screen 0 1280x800x24" ./KelmTool "$@"
fi
