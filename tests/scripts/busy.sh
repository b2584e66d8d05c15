#!/usr/bin/env bash
# Runs a command on a busy machine: beside it, as many processes that keep a
# core busy as the machine has cores (as many as this process may use, so
# under taskset as many as it allows), or N. A shared CI runner, or a
# second build and its tests, make a machine that busy; the suite must pass
# on one all the same.
#
#   tests/scripts/busy.sh -- ctest --test-dir build -j$(nproc)
#   tests/scripts/busy.sh -n 16 -- ctest --test-dir build -L desktop -j4
#   taskset -c 0,1 tests/scripts/busy.sh -- ctest --test-dir build -j2
#
# The busy processes run at the command's own priority. They end however
# the command ends: when it exits, and when this script is interrupted or
# told to end (^C, SIGTERM, SIGHUP), which it first passes on to the
# command. The script exits with the command's exit status (128 + the
# signal for a command ended by a signal), once the busy processes are
# reaped. The command finds their process ids in BUSY_PIDS.
#
# usage: busy.sh [-n N] -- COMMAND [ARGUMENT...]
set -uo pipefail

usage() {
  echo "usage: busy.sh [-n N] -- COMMAND [ARGUMENT...]" >&2
  exit 2
}

count=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    -n) [ $# -ge 2 ] || usage; count=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -gt 0 ] || usage
case $count in
  '' | *[!0-9]*) usage ;;
esac

busy=()
command_pid=

# Ends the busy processes and waits until they are reaped.
end_busy() {
  [ ${#busy[@]} -gt 0 ] || return 0
  kill -TERM "${busy[@]}" 2>/dev/null
  wait "${busy[@]}" 2>/dev/null
  busy=()
}

# An interruption goes to the command as well; the wait below then returns
# and the command's own status is taken.
pass_on() {
  [ -n "$command_pid" ] && kill "-$1" "$command_pid" 2>/dev/null
}
trap 'pass_on INT' INT
trap 'pass_on TERM' TERM
trap 'pass_on HUP' HUP
trap end_busy EXIT

# Every child gets back the default SIGINT and SIGQUIT, which a shell
# without job control takes from what it starts in the background; a busy
# process also ends by itself once this script has gone (killed outright,
# say), looking for it between rounds of counting.
for ((i = 0; i < count; i++)); do
  (trap - INT QUIT; exec bash -c 'while kill -0 "$1" 2>/dev/null; do for ((n = 0; n < 200000; n++)); do :; done; done' busy $$) &
  busy+=("$!")
done
export BUSY_PIDS="${busy[*]}"

# In the background, so that a signal to this script is handled while the
# command runs (a foreground command would hold the trap until it ends).
(trap - INT QUIT; exec "$@") &
command_pid=$!
# A wait cut short by a trapped signal returns at once; the command, told
# to end by the trap, is then waited for again until it has ended. The
# shell keeps the exit status of a reaped child for a later wait.
while wait "$command_pid"; [ $? -gt 128 ] && kill -0 "$command_pid" 2>/dev/null; do :; done
wait "$command_pid"
status=$?
end_busy
exit "$status"
