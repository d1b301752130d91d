#!/usr/bin/env bash
# own_display.sh COMMAND...: runs COMMAND on an X server of its own, so that no other test's window
# is mapped over the windows it reads back (a window that covers another hides its pixels from
# XGetImage). Xvfb picks a free display number itself and writes it to descriptor 3 once it is up.
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# A hang guard only: the server is up within a second on a loaded machine.
for _ in $(seq 600); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
number=$(head -n 1 "$dir/display" 2>/dev/null)
if [ -z "$number" ]; then
  echo "own_display.sh: Xvfb did not start" >&2
  exit 1
fi
DISPLAY=":$number" "$@"
