#!/usr/bin/env bash
# Sets up the machine and builds everything. The support application is not
# part of the build yet, so there is no host to start.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
echo "Built the core library, tests and benchmarks in build/. The support application does not exist yet."
