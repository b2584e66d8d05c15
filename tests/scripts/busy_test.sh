#!/usr/bin/env bash
# tests/scripts/busy.sh starts its busy processes (N, or one per core it
# may use), runs the command beside them with their ids in BUSY_PIDS,
# passes on the command's exit status, and ends them however the command
# ends: by itself, by a signal, or because busy.sh was told to end (which
# it passes on). Killed outright, it leaves nothing busy behind either.
# No step waits for a clock: the command says through a FIFO that it runs,
# and the checks that the busy processes are gone come after busy.sh has
# returned, when it has reaped them.
#
# usage: busy_test.sh <source dir>
set -uo pipefail
busy=$1/tests/scripts/busy.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Against a hang only: a step that never comes fails the test after this.
patience=120
fail=0
say() {
  echo "$*"
  fail=1
}

# Whether every process of a list has ended.
all_gone() {
  local p
  for p in $1; do kill -0 "$p" 2>/dev/null && return 1; done
  return 0
}

# The command records the busy processes it sees running, then exits with
# the status asked for, or ends itself by the signal asked for.
record='for p in $BUSY_PIDS; do kill -0 "$p" && echo "$p"; done >"$1"; case $2 in sig*) kill -"${2#sig}" $$ ;; *) exit "$2" ;; esac'
cases=(
  # cores  -n  the command's end  busy.sh's status
  "-       3   0                  0"
  "-       3   7                  7"
  "-       2   sigTERM            143"
  "0       -   0                  0"
)
for c in "${cases[@]}"; do
  read -r cores n end expected <<<"$c"
  run=(bash "$busy")
  [ "$n" = - ] || run+=(-n "$n")
  # One core allowed: one busy process by default.
  [ "$cores" = - ] || { run=(taskset -c "$cores" "${run[@]}"); n=1; }
  "${run[@]}" -- bash -c "$record" cmd "$work/running" "$end"
  rc=$?
  what="cores $cores, -n $n, a command that ends with $end"
  [ "$rc" = "$expected" ] || say "$what: busy.sh exited with $rc, not $expected"
  running=$(cat "$work/running")
  [ "$(wc -w <<<"$running")" = "$n" ] || say "$what: the command saw these busy processes running: $running"
  all_gone "$running" || {
    say "$what: busy processes left after busy.sh returned:" $running
    kill -KILL $running 2>/dev/null
  }
done

# busy.sh told to end while the command waits (for a FIFO no one writes):
# the command gets the signal, and busy.sh ends with its status once the
# busy processes are reaped. Started with SIGINT and SIGQUIT as a terminal
# gives them, not ignored as a script's background jobs have them.
mkfifo "$work/ready" "$work/hold"
exec 7<>"$work/ready"
start_waiting() {
  (
    trap - INT QUIT
    exec bash "$busy" -n 2 -- bash -c 'echo "$$ $BUSY_PIDS" >"$1"; exec cat "$2"' cmd "$work/ready" "$work/hold"
  ) &
  busy_pid=$!
  if ! read -r -t "$patience" -u 7 command busy_ones; then
    say "$1: the command never said that it runs"
    kill -KILL "$busy_pid"
    return 1
  fi
}
for sig in INT TERM HUP; do
  start_waiting "SIG$sig" || continue
  kill -"$sig" "$busy_pid"
  wait "$busy_pid" 2>/dev/null
  rc=$?
  expected=$((128 + $(kill -l "$sig")))
  [ "$rc" = "$expected" ] || say "SIG$sig to busy.sh: it exited with $rc, not $expected"
  all_gone "$command $busy_ones" || {
    say "SIG$sig to busy.sh: left running: $command $busy_ones"
    kill -KILL $command $busy_ones 2>/dev/null
  }
done

# Killed outright, busy.sh runs no trap: each busy process notices its end
# by itself. tail waits for a process's end however it ended.
if start_waiting "SIGKILL"; then
  kill -KILL "$busy_pid"
  wait "$busy_pid" 2>/dev/null
  kill -TERM "$command"  # the command has no one to end it now
  for p in $busy_ones; do
    timeout "$patience" tail --pid="$p" -f /dev/null ||
      say "SIGKILL to busy.sh: busy process $p still runs after $patience s"
  done
fi
exit $fail
