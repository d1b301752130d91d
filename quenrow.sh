#!/usr/bin/env bash
# Quenrow's two commands:
#   ./quenrow.sh run    set up, build and run a guest program (the drawn scene with a display)
#   ./quenrow.sh test   set up, build and run every test
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
BUILD=${KQ_BUILD_DIR:-$ROOT/build}
FUZZ_BUILD=${KQ_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
TSAN_BUILD=${KQ_TSAN_BUILD_DIR:-$ROOT/build-tsan}
JOBS=$(nproc)

setup() {
  bash "$ROOT/tools/setup.sh"
}

configure_and_build() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null || return
  fi
  cmake --build "$dir" --parallel "$JOBS" "${TARGETS[@]/#/--target=}"
}

# timed NAME command...: runs the command and notes its wall-clock time and the CPU time of the
# processes it ran, for the table printed at the end of the test command.
STAGES=()
TIMES_FILE=
cpu_seconds() {
  # The second line of `times` holds the user and system time of finished child processes; `times`
  # runs in this shell and writes to a file, because a subshell would report its own, empty, counts.
  TIMES_FILE=${TIMES_FILE:-$(mktemp)}
  times >"$TIMES_FILE"
  CPU=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
                       printf "%d", t }' "$TIMES_FILE")
}
timed() {
  local name=$1; shift
  local wall=$SECONDS cpu rc=0
  cpu_seconds; cpu=$CPU
  "$@" || rc=$?
  cpu_seconds
  STAGES+=("$(printf '%-12s %5d s %6d s' "$name" $((SECONDS - wall)) $((CPU - cpu)))")
  return $rc
}
print_stage_times() {
  echo "Stage times on $JOBS cores (wall clock, CPU):"
  printf '  %s\n' "${STAGES[@]}" "$(printf '%-12s %5d s' total "$SECONDS")"
  rm -f "$TIMES_FILE"
  print_slowest_tests
}

# print_slowest_tests: the ten tests of the main tree that took the most processor time, from the
# lines tests/cpu_seconds.sh wrote to CPU_LOG (name, user and system seconds), so that growth shows.
CPU_LOG=
print_slowest_tests() {
  [ -n "$CPU_LOG" ] || return 0
  echo "Slowest tests (CPU seconds, the test and the processes it waited for):"
  awk 'NF == 3 && $2 ~ /^[0-9.]+$/ && $3 ~ /^[0-9.]+$/ { printf "%.1f %s\n", $2 + $3, $1 }' "$CPU_LOG" |
    sort -rn | awk 'NR <= 10 { printf "  %-40s %6.1f s\n", $2, $1 }'
  rm -f "$CPU_LOG"
}

# background_builds: builds the thread-sanitizer tree, then the fuzz tree, in a background job at
# idle priority (SCHED_IDLE), so that the test stages running meanwhile keep the processors they
# use. Each build leaves its output, stage line and status in $BG_DIR for wait_for_build.
BG_DIR=
BG_PID=
background_builds() {
  BG_DIR=$(mktemp -d)
  # A process group of its own, so that an early exit stops the compilers with it.
  set -m
  (
    chrt -i -p 0 "$BASHPID" >/dev/null 2>&1 || true
    STAGES=()
    TIMES_FILE=
    bg_build() {
      local name=$1 rc=0; shift
      timed "$name" configure_and_build "$@" >"$BG_DIR/$name.log" 2>&1 || rc=$?
      printf '%s\n' "${STAGES[-1]}" >"$BG_DIR/$name.stage"
      echo "$rc" >"$BG_DIR/$name.status"
      return $rc
    }
    TARGETS=(tsan_tests)
    CC=clang-14 CXX=clang++-14 bg_build "tsan build" "$TSAN_BUILD" -DKQ_TSAN=ON || exit
    TARGETS=(fuzzers)
    CC=clang-14 CXX=clang++-14 bg_build "fuzz build" "$FUZZ_BUILD" -DKQ_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    rm -f "$TIMES_FILE"
  ) &
  BG_PID=$!
  set +m
}
# wait_for_build NAME: waits for that background build, adds its stage line and on failure prints
# its output (without ninja's progress lines); status 1 when it failed or never finished.
wait_for_build() {
  local name=$1
  while [ ! -f "$BG_DIR/$name.status" ] && kill -0 "$BG_PID" 2>/dev/null; do sleep 1; done
  if [ ! -f "$BG_DIR/$name.status" ]; then
    echo "quenrow.sh: the $name ended without a status" >&2
    return 1
  fi
  STAGES+=("$(cat "$BG_DIR/$name.stage") (in the background)")
  if [ "$(cat "$BG_DIR/$name.status")" != 0 ]; then
    grep -v '^\[[0-9]*/[0-9]*\] ' "$BG_DIR/$name.log" >&2 || true
    return 1
  fi
}
stop_background() {
  if [ -n "$BG_PID" ]; then kill -- -"$BG_PID" 2>/dev/null || true; fi
  if [ -n "$BG_DIR" ]; then rm -rf "$BG_DIR"; fi
  if [ -n "$CPU_LOG" ]; then rm -f "$CPU_LOG"; fi
}
trap stop_background EXIT

# One X server for every test that opens a window.
start_display() {
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
  chmod 700 "$XDG_RUNTIME_DIR"
  if [ -z "${DISPLAY:-}" ]; then
    local n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    trap 'kill $XVFB_PID 2>/dev/null || true; stop_background' EXIT
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  fi
}

# The CPU Vulkan driver for the tests; lavapipe's manifest is named per architecture in older Mesa
# packages.
select_vulkan_driver() {
  if [ -z "${VK_DRIVER_FILES:-}" ]; then
    for icd in /usr/share/vulkan/icd.d/lvp_icd.x86_64.json /usr/share/vulkan/icd.d/lvp_icd.json; do
      if [ -f "$icd" ]; then export VK_DRIVER_FILES=$icd; break; fi
    done
  fi
}

# One line naming the Vulkan driver the tests run on and its version, so that a failure seen on
# another machine can be matched with the driver it ran on.
print_vulkan_driver() {
  local info
  info=$(vulkaninfo --summary 2>/dev/null | awk -F' = ' '
           { gsub(/^[ \t]+|[ \t]+$/, "", $1) }
           $1 == "deviceName" && !name { name = $2 } $1 == "driverInfo" && !drv { drv = $2 }
           $1 == "apiVersion" && !api { api = $2 }
           END { if (name) printf "%s, %s, Vulkan %s", name, drv, api }') || true
  echo "Vulkan driver: ${info:-none found} (${VK_DRIVER_FILES:-found by the loader})"
}

case "${1:-}" in
  run)
    setup
    TARGETS=(quenrow kq_guests)
    configure_and_build "$BUILD"
    shift
    # With an X display the scene guest program draws and presents until its window is closed; the
    # window needs X (on Wayland through XWayland). Without one the sample runs on the CPU only.
    if [ -n "${DISPLAY:-}" ]; then
      exec "$BUILD/src/quenrow" "$BUILD/tools/guest/scene.bin" "$@"
    fi
    status=0
    "$BUILD/src/quenrow" "$BUILD/tools/guest/sample.bin" --cpu-only "$@" || status=$?
    echo "quenrow.sh: no display, so the sample guest program ran on the CPU only (status $status); to see" \
      "the drawn scene, run ./quenrow.sh run in a desktop session: the window needs an X display (DISPLAY)" >&2
    exit $status
    ;;
  test)
    timed setup setup
    select_vulkan_driver
    print_vulkan_driver
    status=0
    TARGETS=(all)
    timed build configure_and_build "$BUILD" || { print_stage_times; exit 1; }
    start_display
    # The sanitizer trees build in the background, one after the other, at idle priority while the
    # test stages before them run: they take only the processor time the tests leave idle.
    background_builds
    # Two CTest slots a core: a test takes two, one that mostly waits takes one (kq_test_slots).
    CPU_LOG=$(mktemp)
    KQ_TEST_CPU_LOG=$CPU_LOG timed tests sh -c 'cd "$1" && ctest --output-on-failure --parallel "$2" --timeout 600' _ \
      "$BUILD" $((JOBS * 2)) || status=1
    # Concurrency tests again under the thread sanitizer: a clang build of the tests marked TSAN only.
    wait_for_build "tsan build" || { print_stage_times; exit 1; }
    if (cd "$TSAN_BUILD" && ctest -N | grep -q 'Total Tests: [1-9]'); then
      TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 history_size=4" \
        timed "tsan tests" sh -c 'cd "$1" && ctest --output-on-failure --parallel "$2" --timeout 600' _ "$TSAN_BUILD" \
        $((JOBS * 2)) || status=1
    fi
    # Fuzzers: a clang build of the fuzz targets only. They share one time budget (KQ_FUZZ_BUDGET
    # seconds of wall clock, 240 by default) over the cores, each at least 5 s. libFuzzer ends a run
    # about a second after its -max_total_time, which the budget counts.
    wait_for_build "fuzz build" || { print_stage_times; exit 1; }
    fuzzers=0
    if [ -f "$FUZZ_BUILD/CTestTestfile.cmake" ]; then
      fuzzers=$(cd "$FUZZ_BUILD" && ctest -N | sed -n 's/^Total Tests: //p')
    fi
    if [ "${fuzzers:-0}" -gt 0 ]; then
      per=$(( ${KQ_FUZZ_BUDGET:-240} * JOBS / fuzzers - 1 ))
      [ "$per" -ge 5 ] || per=5
      # Above the budget only where so many fuzzers share it that each would get less than 5 s.
      echo "Fuzzing $fuzzers targets for $per s each (about $(( fuzzers * (per + 1) / JOBS )) s on $JOBS cores)"
      KQ_FUZZ_SECONDS=$per timed "fuzz runs" sh -c 'cd "$1" && ctest --output-on-failure --parallel "$2"' _ \
        "$FUZZ_BUILD" "$JOBS" || status=1
    fi
    print_stage_times
    exit $status
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
