#!/usr/bin/env bash
# Runs a command and fails when a process it started is still running once
# it ended: a session bus, a keyring daemon, anything that went to the
# background or lost its parent. Every process the command starts inherits
# a variable of this run in its environment (daemons too), so only this
# run's processes are looked at, never those of other runs on the machine.
#
#   leaves-nothing-running.sh <command> [<argument>...]
#
# Answers the command's status, or 1 when something was left; what was left
# is listed and then ended.
set -u

mark="TESSALY_RUN_MARK=$$-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
env "$mark" "$@"
status=$?

# The live processes that carry the mark (a process on its way out may have
# no environment left to read: it is not counted).
marked() {
  grep -lzxF "$mark" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|'
}

# A daemon that sees its bus go ends a moment later: wait for that (a guard
# against a hang, not a measure), then name what stays.
left=$(marked)
for _ in $(seq 300); do
  [ -z "$left" ] && break
  sleep 0.1
  left=$(marked)
done
if [ -n "$left" ]; then
  echo "leaves-nothing-running: still running after the command ended:" >&2
  # shellcheck disable=SC2086
  ps -o pid,ppid,pgid,etime,args -p "$(echo $left | tr ' ' ',')" >&2
  # shellcheck disable=SC2086
  kill -KILL $left 2>/dev/null
  exit 1
fi
exit $status
