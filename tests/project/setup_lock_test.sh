#!/usr/bin/env bash
# Runs the set-up script's apt-get wrapper against the real apt-get on a sandboxed apt folder whose
# locks another process holds for a while: the wrapper must wait instead of failing, say so once,
# and give up with apt's own error after its timeout. Usage: setup_lock_test.sh <tools/setup.sh>
set -uo pipefail
source "$1"
set +e

work=$(mktemp -d)
holder=
trap 'if [ -n "$holder" ]; then kill "$holder" 2>/dev/null; fi; rm -rf "$work"' EXIT
failures=0
mkdir -p "$work"/{lists/partial,cache/archives/partial,state,parts,preferences,sources}
: >"$work/state/status"
sandbox=(-o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o Dir::State::status="$work/state/status"
  -o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$work/sources" -o Dir::Etc::parts="$work/parts"
  -o Dir::Etc::preferencesparts="$work/preferences" -o Dir::Log="$work/log")

# hold <lock file> <seconds>: another process takes apt's lock (an fcntl lock, as apt and dpkg
# take it) and lets it go after that long; returns once the lock is held.
hold() {
  rm -f "$work/held"
  python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(float(sys.argv[3]))
' "$1" "$work/held" "$2" &
  holder=$!
  for _ in $(seq 600); do
    [ -e "$work/held" ] && return 0
    sleep 0.05
  done
  echo "FAIL the lock holder did not start"
  exit 1
}

# check <name> <expected status> <expected count of note lines> <apt-get arguments...>
check() {
  local name=$1 want_status=$2 want_notes=$3 status notes
  shift 3
  apt_lock_mark="$work/$name.mark"
  apt_get "$@" "${sandbox[@]}" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  notes=$(grep -c "^setup: waiting for the package manager's lock" "$work/$name.out")
  if [ "$status" -ne "$want_status" ] || [ "$notes" -ne "$want_notes" ] ||
    grep -q "Waiting for cache lock" "$work/$name.out"; then
    echo "FAIL $name: status $status (want $want_status), $notes notes (want $want_notes)"
    sed 's/^/     out: /' "$work/$name.out"
    sed 's/^/     err: /' "$work/$name.err"
    failures=$((failures + 1))
  else
    echo "ok   $name: status $status, $notes note"
  fi
}

# dpkg's lock, which apt-get itself waits for.
hold "$work/state/lock-frontend" 3
check install 0 1 install -y -q
wait "$holder"
# The package lists' lock, which apt-get does not wait for: the wrapper tries again.
hold "$work/lists/lock" 3
check update 0 1 update -q
wait "$holder"
# Nothing held: no note.
check free 0 0 update -q
# Held past the timeout: apt's own error, and the status it ends with.
APT_LOCK_TIMEOUT=2
hold "$work/lists/lock" 120
check timeout 100 1 update -q
grep -q "Could not get lock" "$work/timeout.err" || { echo "FAIL timeout: apt's error is not shown"; failures=$((failures + 1)); }
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
holder=

exit $((failures > 0))
