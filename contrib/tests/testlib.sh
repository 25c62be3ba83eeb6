# Helpers shared by the tests that run real daemons (sourced, not run).
#
# Every daemon a test starts is recorded by its pid and stopped by
# stop_daemons, which the EXIT trap calls; nothing else is ever signalled.
# Waits poll with a deadline, so a test never hangs past it.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

note() {
  echo "== $*" >&2
}

need_commands() {
  local command
  for command in "$@"; do
    command -v "$command" >/dev/null 2>&1 ||
      fail "$command is missing; scripts/setup installs it"
  done
}

# free_ports N: N distinct TCP ports on 127.0.0.1 that were free a moment ago.
free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
sockets = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in sockets))
EOF
}

# make_scratch NAME: a fresh directory for this run, in $SCRATCH. The Unix
# socket paths below it must stay short, so it lives in TMPDIR, not the build tree.
make_scratch() {
  SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/breakcheck-$1.XXXXXX")
  chmod 0755 "$SCRATCH"
  DAEMON_PIDS=()
  WATCHDOG=
  trap cleanup EXIT
  # A signal ends the test through cleanup too, so no daemon outlives it.
  trap 'exit 143' TERM INT
}

# watchdog SECONDS: ends the test (through cleanup) after SECONDS, before
# ctest's TIMEOUT would kill it outright and leave its daemons running.
watchdog() {
  # The sleep holds none of the test's output, so that ctest, which reads to
  # the end of it, never waits for the sleep; stopping the watchdog stops it.
  (
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$1" </dev/null >/dev/null 2>&1 &
    sleeper=$!
    wait "$sleeper" && echo "FAIL: the test ran longer than $1 s" >&2 && kill -TERM $$
  ) &
  WATCHDOG=$!
}

# track_daemon PIDFILE: once the daemon just started has written its pid
# there (within 30 s), stop_daemons signals that pid. The pid is kept here,
# not only in the file, so that a daemon is stopped even when its directory
# is gone.
track_daemon() {
  local pidfile=$1 pid="" deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ -s "$pidfile" ] && pid=$(cat "$pidfile")
    [[ "$pid" =~ ^[0-9]+$ ]] && break
    sleep 0.1
  done
  [[ "$pid" =~ ^[0-9]+$ ]] || fail "no pid in $pidfile"
  DAEMON_PIDS+=("$pid")
}

stop_daemons() {
  local pid deadline
  local signalled=()
  for pid in "${DAEMON_PIDS[@]}"; do
    if kill "$pid" 2>/dev/null; then
      signalled+=("$pid")
    fi
  done
  deadline=$((SECONDS + 10))
  for pid in "${signalled[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  done
  DAEMON_PIDS=()
}

cleanup() {
  local status=$?
  # Whatever fails here, every daemon must still be stopped.
  set +e
  [ -z "$WATCHDOG" ] || kill "$WATCHDOG" 2>/dev/null
  stop_daemons
  if [ "$status" -ne 0 ]; then
    echo "logs and state kept in $SCRATCH" >&2
    if [ -n "${SHOW_LOGS:-}" ]; then
      local log
      for log in $SHOW_LOGS; do
        [ -f "$log" ] && { echo "--- $log (tail)" >&2; tail -n 20 "$log" >&2; }
      done
    fi
  elif [ -z "${KEEP_SCRATCH:-}" ]; then
    rm -rf "$SCRATCH"
  fi
  exit "$status"
}

# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND every 0.2 s until it
# succeeds; fails the test after SECONDS.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "after ${limit}s still not: $what"
    sleep 0.2
  done
}
