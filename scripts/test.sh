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
exit $status
