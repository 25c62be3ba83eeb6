# Helpers shared by the tests that run real daemons (sourced, not run).
#
# Every daemon a test starts is recorded with its pid file and stopped by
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
  DAEMON_PIDFILES=()
  trap cleanup EXIT
}

# track_daemon PIDFILE: stop_daemons signals the pid in it.
track_daemon() {
  DAEMON_PIDFILES+=("$1")
}

stop_daemons() {
  local pidfile pid deadline
  local pids=()
  for pidfile in "${DAEMON_PIDFILES[@]}"; do
    [ -s "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    if [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  deadline=$((SECONDS + 10))
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  done
  DAEMON_PIDFILES=()
}

cleanup() {
  local status=$?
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
