#!/bin/bash
# trust-ca.sh CA_PEM FOLDER PROGRAM [ARGS...]
# Runs PROGRAM in a private mount namespace whose system certificate folder
# holds the machine's roots plus CA_PEM, so the program verifies a locally
# made certificate with no setting of its own and the machine's trust store
# stays untouched. FOLDER receives the copy. PROGRAM keeps this script's
# process id (every step execs). Needs root (unshare -m).
set -euo pipefail
# A hang-up or Ctrl-C passed to this process alone ends it once the step at
# hand is done, so no copy or rehash is left running on its own.
trap 'exit 129' HUP
trap 'exit 130' INT
ca="$1" dir="$2"
shift 2
system=/etc/ssl/certs
rm -rf "$dir"
mkdir -p "$dir"
cp -a "$system/." "$dir/"
cp "$ca" "$dir/kelm-local-ca.pem"
if [ -f "$dir/ca-certificates.crt" ]; then
  # The bundle is a copy; the machine's own file stays as it is.
  rm -f "$dir/ca-certificates.crt"
  cat "$system/ca-certificates.crt" "$ca" >"$dir/ca-certificates.crt"
fi
openssl rehash "$dir" >/dev/null 2>&1 || c_rehash "$dir" >/dev/null
exec unshare -m --propagation private /bin/sh -c 'mount --bind "$0" /etc/ssl/certs && exec "$@"' "$dir" "$@"
