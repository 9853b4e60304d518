#!/usr/bin/env bash
# The support program's desktop entry passes desktop-file-validate without
# an error, a warning or a hint.
set -euo pipefail
out="$(desktop-file-validate "$1" 2>&1)" || { echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
