#!/usr/bin/env bash
# Sets up the machine, builds the normal, the address-sanitizer and the
# thread-sanitizer configuration and runs every test in the test environment.
# Each configuration builds only what it runs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
jobs="$(nproc)"

# A test that would skip because a part of the test environment is missing
# (X server, PulseAudio, keyring, browser, ...) fails instead: a broken
# install step must show.
export TESSALY_REQUIRE_TEST_ENV=1

# Line tables only (-g1): file and line in every stack, at two thirds of the
# compile time and a fraction of the disk of full debug information. The
# thread sanitizer runs at -O1, which halves its compile time again.
#
# Each configuration is built and its tests run before the next is built.
# With TESSALY_PRUNE_BUILDS=1 (CI, where the disk may be small) a
# configuration's build tree is removed once its tests ran.
prune() {
  if [ "${TESSALY_PRUNE_BUILDS:-0}" = 1 ]; then
    echo "(removing $1: $(du -sh "$1" | cut -f1))"
    rm -rf "$1"
  fi
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"
echo "== tests (normal build)"
scripts/test-env.sh ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 || status=1
prune build

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=ON \
  -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests (address and undefined-behaviour sanitizers)"
scripts/test-env.sh ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE tools || status=1
prune build-asan

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_TSAN=ON -DTESSALY_BUILD_APP=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build-tsan -j "$jobs"
echo "== tests (thread sanitizer)"
# Any report fails the binary (exit code 66); suppressions cover third-party code only.
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:halt_on_error=0:second_deadlock_stack=1" \
  scripts/test-env.sh ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -LE tools || status=1
prune build-tsan

echo "== fuzzing (libFuzzer with address and undefined-behaviour sanitizers)"
# Each target runs for a bounded time from its seed corpus; any crash, leak or
# sanitizer report fails the run. New inputs go to build-fuzz, never to the
# seeds in the repository.
if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTESSALY_FUZZ=ON -DTESSALY_BUILD_TESTS=OFF >/dev/null &&
    cmake --build build-fuzz -j "$jobs" --target fuzz_targets; then
  mkdir -p build-fuzz/artifacts
  for target in control_message signal_message file_frame session_stream sdp_tools firebase_replies; do
    mkdir -p "build-fuzz/corpus/$target"
    if build-fuzz/fuzz/fuzz_$target -max_total_time=30 -timeout=10 -rss_limit_mb=2048 \
        -dict="fuzz/$target.dict" -artifact_prefix="build-fuzz/artifacts/$target-" \
        "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1; then
      echo "fuzz_$target: $(grep -Eo '^Done [0-9]+ runs in [0-9]+ second' "build-fuzz/$target.log" || echo done)"
    else
      echo "fuzz_$target FAILED:"
      tail -n 60 "build-fuzz/$target.log"
      status=1
    fi
  done
else
  echo "the fuzz targets did not build"
  status=1
fi
exit $status
