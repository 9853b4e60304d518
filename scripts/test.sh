#!/usr/bin/env bash
# Sets up the machine, builds the normal and the sanitizer configuration and
# runs every test in the test environment.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
jobs="$(nproc)"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
echo "== tests (normal build)"
scripts/test-env.sh ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 || status=1
echo "== tests (address and undefined-behaviour sanitizers)"
scripts/test-env.sh ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -LE "e2e|tools" || status=1

echo "== fuzzing (libFuzzer with address and undefined-behaviour sanitizers)"
# Each target runs for a bounded time from its seed corpus; any crash, leak or
# sanitizer report fails the run. New inputs go to build-fuzz, never to the
# seeds in the repository.
if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTESSALY_FUZZ=ON -DTESSALY_BUILD_TESTS=OFF >/dev/null &&
    cmake --build build-fuzz -j "$jobs" --target fuzz_targets; then
  mkdir -p build-fuzz/artifacts
  for target in control_message signal_message; do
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
