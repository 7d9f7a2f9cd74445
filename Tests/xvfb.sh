#!/usr/bin/env bash
# Starts or stops the private X server of the tests: xvfb.sh start|stop STATE_DIR
# Xvfb picks a free display itself and writes its number to STATE_DIR/display once it accepts
# connections, so parallel builds never share or kill each other's server.
set -euo pipefail
action="$1"; state="$2"
mkdir -p "$state"
case "$action" in
start)
  if [ -f "$state/pid" ] && kill -0 "$(cat "$state/pid")" 2>/dev/null && [ -s "$state/display" ]; then exit 0; fi
  rm -f "$state/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp +extension XInputExtension +extension XTEST \
    3>"$state/display" >"$state/xvfb.log" 2>&1 &
  echo $! >"$state/pid"
  for _ in $(seq 1 200); do
    if [ -s "$state/display" ]; then exit 0; fi
    kill -0 "$(cat "$state/pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "Xvfb did not start" >&2; cat "$state/xvfb.log" >&2; exit 1 ;;
stop)
  if [ -f "$state/pid" ]; then kill "$(cat "$state/pid")" 2>/dev/null || true; rm -f "$state/pid" "$state/display"; fi ;;
esac
