#!/usr/bin/env bash
# Fails when a secret that a test declared (TestSupport/LogAudit.h) appears in
# a line that any test binary logged. Usage: log-audit.sh <audit folder>
#        log-audit.sh --self-test   (checks that a planted secret is caught)
set -euo pipefail

audit() {
  local dir="$1"
  shopt -s nullglob
  local secrets=("$dir"/*.secrets) lines=("$dir"/*.lines)
  local all
  all="$(mktemp)"
  cat /dev/null "${secrets[@]}" | grep -v '^$' | sort -u >"$all" || true
  echo "log audit: $(wc -l <"$all") secrets against the lines of ${#lines[@]} test processes"
  if [ -s "$all" ] && [ "${#lines[@]}" -gt 0 ] && grep -F -a -o -H -f "$all" "${lines[@]}"; then
    echo "log audit: the secrets above were logged (file:secret)"
    rm -f "$all"
    return 1
  fi
  rm -f "$all"
  return 0
}

if [ "${1:-}" = "--self-test" ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  printf 'viewer joined\nproof ok\n' >"$tmp/a.1.lines"
  printf 'Xq7-secret-proof\n' >"$tmp/b.2.secrets"
  audit "$tmp" >/dev/null || { echo "self-test: a clean log was refused"; exit 1; }
  printf 'sent proof Xq7-secret-proof to viewer\n' >>"$tmp/a.1.lines"
  if audit "$tmp" >/dev/null; then echo "self-test: a logged secret was not caught"; exit 1; fi
  echo "self-test: ok"
  exit 0
fi

[ -d "${1:?audit folder}" ] || { echo "log audit: nothing was recorded in $1"; exit 0; }
audit "$1"
