#!/usr/bin/env bash
# own_display.sh COMMAND...: runs COMMAND on an X server of its own, so that no other test's window
# is mapped over the windows it reads back (a window that covers another hides its pixels from
# XGetImage). Xvfb picks a free display number itself and writes it to descriptor 3; the command
# starts once the server answers a client, and a server that ends before that is started again.
dir=$(mktemp -d)
xvfb=
trap 'if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null; fi; rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
number=
for attempt in 1 2 3; do
  : >"$dir/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" >"$dir/log" 2>&1 &
  xvfb=$!
  # A hang guard only: the server is up within a second on a loaded machine.
  for _ in $(seq 600); do
    if [ -s "$dir/display" ]; then
      number=$(head -n 1 "$dir/display")
      xdpyinfo -display ":$number" >/dev/null 2>&1 && break 2
    fi
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  echo "own_display.sh: Xvfb (attempt $attempt, display ${number:-none}) did not answer; its log:" >&2
  cat "$dir/log" >&2
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  xvfb=
  number=
done
if [ -z "$number" ]; then
  echo "own_display.sh: Xvfb did not start" >&2
  exit 1
fi
DISPLAY=":$number" "$@"
