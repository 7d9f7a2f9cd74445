#!/usr/bin/env bash
# Starts or stops the private X server of the tests: xvfb.sh start|stop STATE_DIR [DISPLAY]
set -euo pipefail
action="$1"; state="$2"; display="${3:-${HLV_XVFB_DISPLAY:-:97}}"
mkdir -p "$state"
case "$action" in
start)
  if [ -f "$state/pid" ] && kill -0 "$(cat "$state/pid")" 2>/dev/null; then exit 0; fi
  rm -f "/tmp/.X${display#:}-lock"
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp +extension XInputExtension +extension XTEST >"$state/xvfb.log" 2>&1 &
  echo $! >"$state/pid"
  for _ in $(seq 1 100); do
    if [ -e "/tmp/.X11-unix/X${display#:}" ]; then exit 0; fi
    sleep 0.05
  done
  echo "Xvfb did not start" >&2; cat "$state/xvfb.log" >&2; exit 1 ;;
stop)
  if [ -f "$state/pid" ]; then kill "$(cat "$state/pid")" 2>/dev/null || true; rm -f "$state/pid"; fi ;;
esac
