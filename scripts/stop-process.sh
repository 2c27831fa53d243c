# Sourced by run.sh and virtual-screen.sh. stop_process PID ends a process
# this shell started: SIGTERM, then SIGKILL if it still runs 5 s later, which
# it says. A process can hang on its way out (x11vnc caught signal 15 and
# waited on a lock for ever while a viewer came or went); the run must end
# all the same, and leave nothing behind.
stop_process() {
  local p="$1" name
  name="$(cat "/proc/$p/comm" 2>/dev/null)" || name=process
  if kill "$p" 2>/dev/null; then
    # The shell takes its ended child at once, so it no longer answers kill -0.
    for _ in $(seq 50); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
    if kill -KILL "$p" 2>/dev/null; then
      echo "$name (process $p) had not ended 5 s after SIGTERM: killed it"
    fi
  fi
  wait "$p" 2>/dev/null || true
}
