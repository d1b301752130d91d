#!/usr/bin/env bash
# cpu_seconds.sh NAME COMMAND...: runs a test's command. When KQ_TEST_CPU_LOG names a file, appends
# "NAME USER SYSTEM" to it: the processor seconds of the command and of every process it waited for.
# The command's status is the test's; a command ended by a signal ends this script by the same one.
# With KQ_TEST_PRIVATE_X set (window tests) the command runs on an X server of its own.
name=$1
shift
if [ -n "${KQ_TEST_PRIVATE_X:-}" ]; then
  set -- bash "$(dirname "$0")/own_display.sh" "$@"
fi
if [ -z "${KQ_TEST_CPU_LOG:-}" ]; then
  exec "$@"
fi
# `time` reports on the group's standard error, the log; the command keeps the test's own.
TIMEFORMAT="$name %3U %3S"
{ time "$@" 2>&3 3>&-; } 3>&2 2>>"$KQ_TEST_CPU_LOG"
status=$?
if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
  trap - $((status - 128))
  kill -s $((status - 128)) $$
fi
exit "$status"
