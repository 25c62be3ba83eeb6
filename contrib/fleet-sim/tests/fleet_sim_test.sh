#!/usr/bin/env bash
# fleet-sim as an operator runs it: a fleet of ten nodes of two simulated
# cards, with real munged, slurmctld, slurmd, node_exporter and Prometheus,
# broken on a schedule of every kind of failure (a tile that hangs, a card
# another probe holds, a card gone, an SDK gone, a wrong trap on a share of
# the fleet) and cleared again. Every event must drain its node and fire its
# alert in time, the node must resume after the clear, nothing else may drain
# or alert, and nothing of the fleet may be left running when fleet-sim ends:
# after the schedule, after a SIGTERM in the middle of it, after a SIGINT
# while the fleet starts, and after one of its daemons dies.
#
#   fleet_sim_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
source "$source_dir/contrib/tests/testlib.sh"

need_commands slurmctld slurmd sinfo scontrol sdiag munged prometheus promtool \
  prometheus-node-exporter unshare mount nsenter ps python3
fleet_sim=$source_dir/contrib/fleet-sim/fleet-sim
interval=10

make_scratch fleet-sim
watchdog 560
dir=$SCRATCH
# fleet-sim makes its work directory in TMPDIR: every process of its fleet
# names a path below this one.
mkdir -p "$dir/tmp"
export TMPDIR=$dir/tmp

# reaper.py LEFT PIDFILE COMMAND...: runs COMMAND (fleet-sim) as a child of
# a subreaper, so that whatever fleet-sim leaves running when it ends becomes
# the reaper's child: the reaper writes those processes to LEFT, ends them,
# and exits with fleet-sim's status. fleet-sim's own pid goes to PIDFILE, for
# the signals the test sends it; a TERM to the reaper is handed on to it.
cat >"$dir/reaper.py" <<'REAPER'
import ctypes, os, signal, subprocess, sys, time
left_path, pid_path, command = sys.argv[1], sys.argv[2], sys.argv[3:]
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
fleet_sim = subprocess.Popen(command)
signal.signal(signal.SIGTERM, lambda number, frame: fleet_sim.send_signal(number))
with open(pid_path + ".new", "w") as f:
    f.write(f"{fleet_sim.pid}\n")
os.rename(pid_path + ".new", pid_path)
status = fleet_sim.wait()


def below():
    parents = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                parents[int(entry)] = int(f.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            pass
    found = []
    for pid in parents:
        at = parents[pid]
        while at > 1 and at in parents and at != os.getpid():
            at = parents[at]
        if at == os.getpid():
            found.append(pid)
    return found


# A process whose parent has just ended reaches its new parent in a moment.
time.sleep(1)
left = below()
with open(left_path, "w") as f:
    for pid in left:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as c:
                line = c.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            line = "?"
        f.write(f"{pid} {line}\n")
for pid in left:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
sys.exit(status if status >= 0 else 128 - status)
REAPER

# run NAME ARGS...: fleet-sim in the background under the reaper, its output
# in $dir/NAME.out and NAME.err, what it left in NAME.left; the reaper's pid
# in $run_pid and fleet-sim's in $sim_pid. Should the test fail, its cleanup
# stops fleet-sim, which stops its fleet.
run() {
  local name=$1
  shift
  rm -f "$dir/$name.pid"
  python3 "$dir/reaper.py" "$dir/$name.left" "$dir/$name.pid" \
    "$fleet_sim" --build-dir "$build_dir" "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
  run_pid=$!
  DAEMON_PIDS=("$run_pid")
  wait_for 30 "fleet-sim started" test -s "$dir/$name.pid"
  sim_pid=$(cat "$dir/$name.pid")
}

# finished NAME EXPECTED: waits for the run and checks its exit status.
finished() {
  local status=0
  wait "$run_pid" || status=$?
  DAEMON_PIDS=()
  [ "$status" = "$2" ] || fail "$1: fleet-sim exited $status, expected $2: $(tail -n 30 "$dir/$1.err")"
}

# slurmd_of [NODE]: the pids of the running fleet's slurmd -N NODE, or of every node.
slurmd_of() {
  ps -eo pid=,ppid=,args= | awk -v parent="$sim_pid" -v node="${1:-n[0-9]+}" \
    '$2 == parent && $3 ~ /slurmd$/ && $0 ~ (" -N " node " ") {print $1}'
}

# nothing_left NAME: no process of the fleet outlived fleet-sim (none was
# left to the reaper, none names the run's directories), and its work
# directory is gone.
nothing_left() {
  local left
  left=$(cat "$dir/$1.left")
  [ -z "$left" ] || fail "$1: processes left running: $left"
  left=$(ps -eo pid=,args= | awk -v prefix="$TMPDIR/" 'index($0, prefix) && !/awk -v prefix/')
  [ -z "$left" ] || fail "$1: processes left running: $left"
  left=$(ls -A "$TMPDIR")
  [ -z "$left" ] || fail "$1: left in TMPDIR: $left"
}

said() {
  grep -q "$2" "$dir/$1.err"
}

note "a bad schedule is refused before anything starts"
printf '10 n11 remove for 30\n' >"$dir/bad.schedule"
run bad --nodes 10 --cards 2 --interval "$interval" --schedule "$dir/bad.schedule" --duration 60
finished bad 2
grep -qx "fleet-sim: $dir/bad.schedule:1: n11 is not within n1 to n10" "$dir/bad.err" ||
  fail "the refusal: $(cat "$dir/bad.err")"
printf '10 n1 remove for 5\n' >"$dir/bad.schedule"
run bad --nodes 10 --cards 2 --interval "$interval" --schedule "$dir/bad.schedule" --duration 60
finished bad 2
said bad "lasts 5 s, less than the 20 s its node has to drain and alert in" ||
  fail "an event too short for its check: $(cat "$dir/bad.err")"
# A fault breakcheck-sim would refuse at every check of the node.
printf '10 n1 fault ipu1:hangin-tile=5 for 30\n' >"$dir/bad.schedule"
run bad --nodes 10 --cards 2 --interval "$interval" --schedule "$dir/bad.schedule" --duration 60
finished bad 2
grep -qx "fleet-sim: $dir/bad.schedule:1: breakcheck-sim refuses --fault ipu1:hangin-tile=5: breakcheck-sim: unknown fault 'hangin-tile'" \
  "$dir/bad.err" || fail "a fault breakcheck-sim does not know: $(cat "$dir/bad.err")"
nothing_left bad

note "ten nodes of two cards, every kind of failure and its clear"
cat >"$dir/fleet.schedule" <<'EOF'
# TIME  TARGET  ACTION                     [for DURATION]
10      n1      fault ipu1:hanging-tile=5  for 30
10      n2      fault ipu0:held=1000       for 30
10      n3      remove                     for 30
10      n4      break-sdk
45      n4      clear
20      20%     fault ipu1:trap=0          for 30
# n1 again, once it has been back for two intervals
70      n1      remove                     for 25
EOF
run fleet --nodes 10 --cards 2 --interval "$interval" --schedule "$dir/fleet.schedule" \
  --duration 120 --json "$dir/fleet.json"
wait_for 240 "the fleet ready" said fleet "the schedule starts"
[ "$(slurmd_of | wc -l)" = 10 ] || fail "found $(slurmd_of | wc -l) slurmd nodes running"
# Each node its own host name and its own /etc/breakcheck.
pid=$(slurmd_of n7)
[ "$(nsenter -t "$pid" -u hostname)" = n7 ] || fail "n7's host name: $(nsenter -t "$pid" -u hostname)"
nsenter -t "$pid" -m grep -q '^# fleet-sim: node n7' /etc/breakcheck/healthcheck.conf ||
  fail "n7 does not see its own healthcheck.conf"
finished fleet 0
nothing_left fleet

said fleet "Prometheus scrapes and evaluates its rules every 2 s, shortened from its default of 1m" ||
  fail "fleet-sim did not say it shortened the scrape interval: $(cat "$dir/fleet.err")"
said fleet "rules: BreakcheckAbsent's for: 1h shortened to 2m" ||
  fail "fleet-sim did not say it shortened a for: $(cat "$dir/fleet.err")"
head -n 1 "$dir/fleet.out" | grep -q '^TIME  *NODE  *ACTION  *DRAINED  *ALERTED  *RESUMED  *RESOLVED  *REASON$' ||
  fail "no event table: $(cat "$dir/fleet.out")"
grep -q '^events 7, missed 0, late 0, not recovered 0, false drains 0, false alerts 0$' \
  "$dir/fleet.out" || fail "the summary: $(cat "$dir/fleet.out")"
grep -qx 'hosts expected 10, reporting 10, passed 10, failed 0, missing 0' "$dir/fleet.out" ||
  fail "the fleet report of the last results: $(cat "$dir/fleet.out")"

python3 - "$dir/fleet.json" "$interval" <<'EOF' || fail "the events as fleet-sim saw them: $(cat "$dir/fleet.out")"
import json, sys
document = json.load(open(sys.argv[1]))
interval = int(sys.argv[2])
events = document["events"]
# (node or None for the share, action, the reason its node drains with)
expected = [
    ("n1", "fault ipu1:hanging-tile=5", "breakcheck: ipu1: 1 of 1472 tiles failed"),
    ("n2", "fault ipu0:held=1000", "breakcheck: ipu0: held"),
    ("n3", "remove 1", "breakcheck: 1 of 2 cards"),
    ("n4", "break-sdk", "breakcheck: setup: popc missing"),
    (None, "fault ipu1:trap=0", "breakcheck: ipu1: 1 of 1472 tiles failed"),
    (None, "fault ipu1:trap=0", "breakcheck: ipu1: 1 of 1472 tiles failed"),
    ("n1", "remove 1", "breakcheck: 1 of 2 cards"),
]
seen = sorted(events, key=lambda e: (e["at"], e["line"], int(e["node"][1:])))
assert len(seen) == len(expected), [e["action"] for e in seen]
share = [e for e in seen if e["action"] == "fault ipu1:trap=0"]
# The share's nodes were free: none of n1 to n4, which had events then.
assert len(share) == 2 and not {e["node"] for e in share} & {"n1", "n2", "n3", "n4"}, share
by_action = {}
for event in seen:
    by_action.setdefault((event["node"], event["action"]), event)
for node, action, reason in expected:
    event = by_action[(node, action)] if node else share.pop()
    where = f"{event['node']} {action}"
    assert event["problems"] == [], (where, event)
    assert event["reason"] == reason, (where, event["reason"])
    assert event["drained_after"] <= 2 * interval, (where, event)
    assert event["alerted_after"] <= 2 * interval, (where, event)
    assert event["resumed_after"] is not None and event["resumed_after"] <= 2 * interval, \
        (where, event)
    assert event["resolved_after"] is not None, (where, event)
assert document["false_drains"] == [] and document["false_alerts"] == [], document
summary = document["summary"]
assert summary["events"] == 7 and summary["missed"] == 0 and summary["late"] == 0, summary
# Every node checked at least once in two intervals (Slurm's rounds drift).
assert summary["checks_run"] >= 10 * 120 // (2 * interval), summary
assert summary["health_check_cpu_ms_per_card"] > 0, summary
# Each event drains and resumes its node once: no storm of updates.
assert 14 <= summary["slurmctld_node_updates"] <= 18, summary
assert document["fleet"]["scrape_interval_seconds"] == 2, document["fleet"]
assert document["fleet_report"]["summary"]["passed"] == 10, document["fleet_report"]["summary"]
EOF

note "a SIGTERM while the schedule runs stops the whole fleet"
printf '5 n1 remove for 60\n' >"$dir/short.schedule"
run term --nodes 3 --cards 2 --interval "$interval" --schedule "$dir/short.schedule" --duration 100
wait_for 180 "the fleet ready" said term "n1: remove 1"
[ "$(slurmd_of | wc -l)" = 3 ] || fail "found $(slurmd_of | wc -l) slurmd nodes running"
kill -TERM "$sim_pid"
finished term 143
said term "stopped by SIGTERM" || fail "the stop: $(tail -n 5 "$dir/term.err")"
nothing_left term

note "a SIGINT while the fleet starts stops what has started"
run int --nodes 3 --cards 2 --interval "$interval" --schedule "$dir/short.schedule" --duration 100
wait_for 120 "slurmctld started" said int "starting slurmctld"
kill -INT "$sim_pid"
finished int 130
nothing_left int

note "a daemon that dies ends the run, and the rest of the fleet with it"
run dies --nodes 3 --cards 2 --interval "$interval" --schedule "$dir/short.schedule" --duration 100
wait_for 180 "the fleet ready" said dies "n1: remove 1"
pid=$(ps -eo pid=,ppid=,args= | awk -v parent="$sim_pid" '$2 == parent && $3 ~ /prometheus$/ {print $1}')
[ -n "$pid" ] || fail "no Prometheus of the fleet found"
kill -KILL "$pid"
finished dies 3
said dies "prometheus ended" || fail "the failure: $(tail -n 5 "$dir/dies.err")"
nothing_left dies

note "fleet-sim test passed"
