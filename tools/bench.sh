#!/usr/bin/env bash
# Runs every benchmark of a build, one after another, and prints one line for each: its name, how it
# ended, how long it took and the last line it printed (its result, or why it had nothing to measure).
# The full output of each goes to <log dir>/<name>.log. Ends non-zero if any benchmark failed.
#   tools/bench.sh <build>/benchmarks.txt <log dir>
set -uo pipefail
list=$1
logs=$2
limit=${KQ_BENCH_TIMEOUT:-600}
mkdir -p "$logs"

total=0
failed=0
while read -r name exe args; do
  [ -n "$name" ] || continue
  total=$((total + 1))
  log=$logs/$name.log
  start=$(date +%s.%N)
  # shellcheck disable=SC2086  # the arguments are split as they were written in kq_bench
  timeout --kill-after=10 "$limit" "$exe" $args >"$log" 2>&1 </dev/null
  rc=$?
  took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  last=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | cut -c 1-120)
  if [ "$rc" -eq 0 ]; then
    printf '%-32s ok      %7s s  %s\n' "$name" "$took" "$last"
  else
    failed=$((failed + 1))
    if [ "$rc" -eq 124 ]; then why="timed out after $limit s"; else why="exit $rc"; fi
    printf '%-32s FAILED  %7s s  %s (%s; full output in %s)\n' "$name" "$took" "$last" "$why" "$log"
  fi
done <"$list"

echo "$total benchmarks, $failed failed"
[ "$failed" -eq 0 ]
