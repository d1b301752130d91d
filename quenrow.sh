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
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" --parallel "$JOBS" "${TARGETS[@]/#/--target=}"
}

# One X server for every test that opens a window, and the CPU Vulkan driver.
start_display() {
  export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
  chmod 700 "$XDG_RUNTIME_DIR"
  if [ -z "${DISPLAY:-}" ]; then
    local n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  fi
  # Lavapipe's manifest is named per architecture in older Mesa packages.
  if [ -z "${VK_DRIVER_FILES:-}" ]; then
    for icd in /usr/share/vulkan/icd.d/lvp_icd.x86_64.json /usr/share/vulkan/icd.d/lvp_icd.json; do
      if [ -f "$icd" ]; then export VK_DRIVER_FILES=$icd; break; fi
    done
  fi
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
    setup
    TARGETS=(all)
    configure_and_build "$BUILD"
    start_display
    status=0
    (cd "$BUILD" && ctest --output-on-failure --parallel "$JOBS" --timeout 600) || status=1
    # Concurrency tests again under the thread sanitizer: a gcc build of the tests marked TSAN only.
    TARGETS=(tsan_tests)
    configure_and_build "$TSAN_BUILD" -DKQ_TSAN=ON
    if (cd "$TSAN_BUILD" && ctest -N | grep -q 'Total Tests: [1-9]'); then
      (cd "$TSAN_BUILD" && \
        TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 history_size=4" \
        ctest --output-on-failure --parallel "$JOBS" --timeout 600) || status=1
    fi
    # Fuzzers: a clang build of the fuzz targets only, each run for a bounded time.
    TARGETS=(fuzzers)
    CC=clang-14 CXX=clang++-14 configure_and_build "$FUZZ_BUILD" -DKQ_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    if [ -f "$FUZZ_BUILD/CTestTestfile.cmake" ] && (cd "$FUZZ_BUILD" && ctest -N | grep -q 'Total Tests: [1-9]'); then
      (cd "$FUZZ_BUILD" && ctest --output-on-failure --parallel "$JOBS") || status=1
    fi
    exit $status
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
