#!/usr/bin/env bash
# Sourced by the scripts that run Wine programs: when there is no display, starts a private
# virtual one (Xvfb, 1024x768) and ends it, with every Wine process of the prefix, on exit.
dubrik_virtual_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  export DISPLAY=":$((200 + RANDOM % 700))"
  Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  dubrik_xvfb_pid=$!
  trap 'wineserver -k >/dev/null 2>&1; kill $dubrik_xvfb_pid 2>/dev/null' EXIT
  for _ in $(seq 1 30); do xdpyinfo >/dev/null 2>&1 && return 0; sleep 0.2; done
}
