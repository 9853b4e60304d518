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
# Each configuration is built while the tests of the one before run (see
# below). With TESSALY_PRUNE_BUILDS=1 (CI, where the disk may be small) a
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

# Each configuration is built while the tests of the one before it run, at
# the lowest priority, so that it takes only the processor time those tests
# leave idle (they wait on browsers, timers and the network much of the
# time); the tests never wait for it. Its output is shown once it is done,
# and a configuration that does not build ends the run as before.
background=""
build_behind() {  # <build folder>
  ( nice -n 19 cmake --build "$1" -j "$jobs" >"$1.build.log" 2>&1 ) &
  background=$!
}
built() {  # <build folder>
  local rc=0
  wait "$background" || rc=$?
  cat "$1.build.log"
  rm -f "$1.build.log"
  if [ $rc -ne 0 ]; then
    echo "$1 did not build"
    exit $rc
  fi
}

configure_asan() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=ON \
    -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" >/dev/null
}
configure_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_TSAN=ON -DTESSALY_BUILD_APP=OFF \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
}
configure_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSALY_FUZZ=ON -DTESSALY_BUILD_TESTS=OFF >/dev/null
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"

configure_asan
build_behind build-asan
echo "== tests (normal build)"
scripts/test-env.sh ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 || status=1
prune build
built build-asan

configure_tsan
build_behind build-tsan
echo "== tests (address and undefined-behaviour sanitizers)"
scripts/test-env.sh ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE tools || status=1
prune build-asan
built build-tsan

fuzz_built=0
if configure_fuzz; then
  ( nice -n 19 cmake --build build-fuzz -j "$jobs" --target fuzz_targets >build-fuzz.build.log 2>&1 ) &
  background=$!
  fuzz_built=1
fi
echo "== tests (thread sanitizer)"
# Any report fails the binary (exit code 66); suppressions cover third-party code only.
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:halt_on_error=0:second_deadlock_stack=1" \
  scripts/test-env.sh ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -LE tools || status=1
prune build-tsan

echo "== fuzzing (libFuzzer with address and undefined-behaviour sanitizers)"
# Each target runs for a bounded time from its seed corpus, as many at once
# as there are processors (each is one process on one); any crash, leak or
# sanitizer report fails the run. New inputs go to build-fuzz, never to the
# seeds in the repository.
if [ $fuzz_built = 1 ] && wait "$background"; then
  cat build-fuzz.build.log
  mkdir -p build-fuzz/artifacts
  fuzz() {  # <target>: its result line in build-fuzz/<target>.result
    local target="$1"
    mkdir -p "build-fuzz/corpus/$target"
    if build-fuzz/fuzz/fuzz_$target -max_total_time=30 -timeout=10 -rss_limit_mb=2048 \
        -dict="fuzz/$target.dict" -artifact_prefix="build-fuzz/artifacts/$target-" \
        "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1; then
      echo "fuzz_$target: $(grep -Eo '^Done [0-9]+ runs in [0-9]+ second' "build-fuzz/$target.log" || echo done)" \
        >"build-fuzz/$target.result"
    else
      { echo "fuzz_$target FAILED:"; tail -n 60 "build-fuzz/$target.log"; } >"build-fuzz/$target.result"
    fi
  }
  targets=(control_message signal_message file_frame session_stream sdp_tools firebase_replies)
  for ((i = 0; i < ${#targets[@]}; i += jobs)); do
    for target in "${targets[@]:i:jobs}"; do fuzz "$target" & done
    wait
  done
  for target in "${targets[@]}"; do
    cat "build-fuzz/$target.result"
    if grep -q "^fuzz_$target FAILED" "build-fuzz/$target.result"; then status=1; fi
  done
else
  [ -f build-fuzz.build.log ] && cat build-fuzz.build.log
  echo "the fuzz targets did not build"
  status=1
fi
rm -f build-fuzz.build.log
exit $status
