#!/usr/bin/env bash
# The long soak: many viewer joins in a row against one running support host
# on the local database server, loopback only (tests/e2e/SoakE2ETest.cpp; the
# test command runs a short form of it). Prints the figures.
#
#   tests/e2e/soak.sh [JOINS]     default 200; needs a build in build/
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
TESSALY_SOAK_JOINS="${1:-200}" TESSALY_REQUIRE_TEST_ENV=1 \
  scripts/test-env.sh build/tests/e2e/test_e2e --gtest_filter='SoakE2E.*'
