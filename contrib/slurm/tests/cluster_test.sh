#!/usr/bin/env bash
# The shipped Slurm health check against a real Slurm: slurmctld and four
# compute nodes (slurmd -N n1 ... n4 on 127.0.0.1 with ports of their own),
# authenticated by a private munged. slurm.conf names the health check itself
# as HealthCheckProgram, with nothing of the test's around it. Each node runs
# in a UTS namespace named after it and a mount namespace in which the node's
# own directory is /etc/breakcheck, so that every node reads its own
# /etc/breakcheck/healthcheck.conf as a real node would. Its breakcheck is
# breakcheck-sim with two simulated cards and the faults the test writes
# into BREAKCHECK_ARGS.
#
#   cluster_test.sh SOURCE_DIR BUILD_DIR
#
# It checks that a healthy node stays idle; that a failing card drains its
# node with a reason whose first 20 characters name the card, and that the
# node resumes when the card passes; that a node with a card fewer than
# expected drains; that a probe hanging past the deadline drains its node and
# leaves no process behind; that two checks started together probe once;
# that a node running a job is not probed; that a node drained by hand stays
# drained, failing or passing; that a bad configuration file is refused with
# its line; and that srun across the nodes and fleet-report give one report
# keyed by host.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
source "$source_dir/contrib/tests/testlib.sh"

need_commands slurmctld slurmd scontrol sinfo srun sbatch scancel munged unshare mount python3
sim=$build_dir/bin/breakcheck-sim
healthcheck=$source_dir/contrib/slurm/healthcheck

make_scratch slurm
watchdog 600
dir=$SCRATCH
nodes=(n1 n2 n3 n4)
SHOW_LOGS="$dir/log/slurmctld.log"
for node in "${nodes[@]}"; do
  SHOW_LOGS+=" $dir/log/slurmd.$node.log $dir/$node/healthcheck.log"
done

# --- munge: a key and a socket of this run's own
mkdir -p "$dir/munge" "$dir/log" "$dir/state" "$dir/spool" "$dir/cache"
head -c 1024 /dev/urandom >"$dir/munge/munge.key"
chmod 0400 "$dir/munge/munge.key"
chmod 0700 "$dir/munge"
munge_socket=$dir/munge/socket
# --force: the scratch directory sits below the world-writable TMPDIR.
munged --force --socket="$munge_socket" --key-file="$dir/munge/munge.key" \
  --log-file="$dir/log/munged.log" --pid-file="$dir/munge/munged.pid" \
  --seed-file="$dir/munge/seed" ||
  fail "munged did not start: $(tail -n 3 "$dir/log/munged.log" 2>/dev/null)"
track_daemon "$dir/munge/munged.pid"

# The mount point of each node's own /etc/breakcheck (the package makes this
# directory; it stays empty outside the nodes' namespaces).
mkdir -p /etc/breakcheck

# configure NODE [KEY=VALUE...]: the node's healthcheck.conf, healthy with two
# cards unless the settings say otherwise; replaced in one rename, so a check
# reads the old file or the new one.
configure() {
  local node=$1
  shift
  mkdir -p "$dir/$node/etc" "$dir/$node/state"
  {
    echo "# written by cluster_test.sh for node $node"
    echo "BREAKCHECK=$sim"
    echo "BREAKCHECK_ARGS=--cards 2"
    echo "CONFIG=$build_dir/examples/c600.ipucfg"
    echo "SDK=$build_dir/sdk"
    echo "RUNTIME_ROOT=$source_dir"
    echo "EXPECT_CARDS=2"
    echo "WAIT=1"
    echo "DEADLINE=20"
    echo "METRICS=$dir/$node/breakcheck.prom"
    echo "KERNEL_CACHE=$dir/cache"
    echo "STATE_DIR=$dir/$node/state"
    echo "LOG=$dir/$node/healthcheck.log"
    echo "SCONTROL=$(command -v scontrol)"
    echo "SINFO=$(command -v sinfo)"
    # slurmd gives the check no environment: where the cluster's slurm.conf is.
    echo "SLURM_CONF=$dir/slurm.conf"
  } >"$dir/$node/etc/new.conf"
  # A key given again replaces the default line (the check refuses a key set twice).
  local setting
  for setting in "$@"; do
    sed -i "/^${setting%%=*}=/d" "$dir/$node/etc/new.conf"
    echo "$setting" >>"$dir/$node/etc/new.conf"
  done
  chmod 0644 "$dir/$node/etc/new.conf"
  mv "$dir/$node/etc/new.conf" "$dir/$node/etc/healthcheck.conf"
}
for node in "${nodes[@]}"; do configure "$node"; done

# A breakcheck that never answers: it records its own pid and its child's.
cat >"$dir/hang" <<EOF
#!/bin/sh
sleep 1000 &
echo \$! >>"$dir/hang.pids"
echo \$\$ >>"$dir/hang.pids"
wait
EOF
chmod +x "$dir/hang"

# --- slurm.conf with this run's ports
read -r ctld_port n1_port n2_port n3_port n4_port <<<"$(free_ports 5)"
cat >"$dir/slurm.conf" <<EOF
ClusterName=breakcheck
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.%n.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.%n.log
# No systemd and no cgroups here: track processes by their parents.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SwitchType=switch/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/linear
ReturnToService=2
# The shipped check itself. ANY, not the IDLE the README recommends, so that
# slurmd runs it on a node with a job and the check's own refusal is seen.
# An interval of 1 leaves a resumed node not responding; 2 works.
HealthCheckProgram=$healthcheck
HealthCheckInterval=2
HealthCheckNodeState=ANY
NodeName=n1 NodeHostname=n1 NodeAddr=127.0.0.1 Port=$n1_port CPUs=1 State=UNKNOWN
NodeName=n2 NodeHostname=n2 NodeAddr=127.0.0.1 Port=$n2_port CPUs=1 State=UNKNOWN
NodeName=n3 NodeHostname=n3 NodeAddr=127.0.0.1 Port=$n3_port CPUs=1 State=UNKNOWN
NodeName=n4 NodeHostname=n4 NodeAddr=127.0.0.1 Port=$n4_port CPUs=1 State=UNKNOWN
PartitionName=probe Nodes=n1,n2,n3,n4 Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$dir/slurm.conf

note "starting slurmctld and slurmd -N n1 ... n4"
slurmctld -i -f "$SLURM_CONF" || fail "slurmctld did not start"
track_daemon "$dir/slurmctld.pid"
for node in "${nodes[@]}"; do
  # Its own host name and its own /etc/breakcheck.
  unshare --uts --mount sh -c '
    hostname "$1" && mount --bind "$2" /etc/breakcheck && shift 2 && exec "$@"' \
    sh "$node" "$dir/$node/etc" slurmd -N "$node" -f "$SLURM_CONF" ||
    fail "slurmd -N $node did not start"
  track_daemon "$dir/slurmd.$node.pid"
done

# state NODE: "STATE|REASON" as sinfo shows them.
state() {
  sinfo --noheader --Node --nodes="$1" --format='%T|%E' 2>/dev/null | head -n 1
}
# ended NODE: how many checks of the node have ended.
ended() {
  grep -c ' ended: status ' "$dir/$1/healthcheck.log" 2>/dev/null || true
}
# checked_after NODE MARK: two checks ended after MARK (a count of ended()):
# the second started after MARK was taken, and saw what was set before it.
checked_after() {
  [ "$(ended "$1")" -ge $(($2 + 2)) ]
}
# last_status NODE: the status of the node's last check that ran (not skipped).
last_status() {
  grep ' ended: status ' "$dir/$1/healthcheck.log" | tail -n 1 | sed 's/.* ended: status \([0-9]*\).*/\1/'
}
is_state() {
  [ "$(state "$1")" = "$2" ]
}
wait_checked() {
  local node=$1 mark
  mark=$(ended "$node")
  wait_for 60 "$node checked again" checked_after "$node" "$mark"
}

wait_for 120 "every node idle" sh -c \
  "sinfo --noheader --Node --format=%T | sort | tr '\n' ' ' | grep -qx 'idle idle idle idle '"
for node in "${nodes[@]}"; do
  wait_for 60 "$node checked" checked_after "$node" 0
done

note "a healthy node stays idle"
is_state n1 "idle|none" || fail "n1 after passing checks: $(state n1)"
[ "$(last_status n1)" = 0 ] || fail "n1's last check: status $(last_status n1)"
grep -qx 'breakcheck_card_success{device="/dev/ipu1"} 1' "$dir/n1/breakcheck.prom" ||
  fail "n1's metrics do not show card 1 passing"
grep -qx 'breakcheck_run_success 1' "$dir/n1/breakcheck.prom" || fail "n1's run did not pass"
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["passed"] and d["host"] == "n1", d' \
  "$dir/n1/state/last.json" || fail "n1's last result: $(cat "$dir/n1/state/last.json")"

note "a hanging tile on card 1 of n1 drains n1, and only n1"
configure n1 "BREAKCHECK_ARGS=--cards 2 --fault ipu1:hanging-tile=0"
wait_for 60 "n1 drained" is_state n1 "drained|breakcheck: ipu1: trap timeout"
# sinfo -R shows 20 characters of the reason by default: enough for the card.
sinfo -R --noheader | grep -q '^breakcheck: ipu1: tr' ||
  fail "sinfo -R does not name the card: $(sinfo -R)"
grep -q 'n1: /dev/ipu1: memory-resident trap timed out' "$dir/n1/healthcheck.log" ||
  fail "n1's log lacks the whole message"
grep -qx 'breakcheck_card_success{device="/dev/ipu1"} 0' "$dir/n1/breakcheck.prom" ||
  fail "n1's metrics do not show card 1 failing"
grep -qx 'breakcheck_run_error_info{reason="/dev/ipu1: memory-resident trap timed out"} 1' \
  "$dir/n1/breakcheck.prom" || fail "n1's metrics lack the reason: $(grep run_ "$dir/n1/breakcheck.prom")"
wait_checked n2
is_state n2 "idle|none" || fail "n2 was touched: $(state n2)"
echo "sinfo -R of the drained node, as it is and with the whole reason:" >&2
sinfo -R >&2
sinfo -R --format='%60E %9u %19H %N' >&2

note "clearing the fault resumes n1"
configure n1
wait_for 60 "n1 resumed" is_state n1 "idle|none"

note "a node with a card fewer than expected drains"
configure n2 "EXPECT_CARDS=3"
wait_for 60 "n2 drained" is_state n2 "drained|breakcheck: 2 of 3 cards"
grep -qx 'breakcheck_cards_found 2' "$dir/n2/breakcheck.prom" &&
  grep -qx 'breakcheck_cards_expected 3' "$dir/n2/breakcheck.prom" ||
  fail "n2's metrics do not count the cards"
configure n2
wait_for 60 "n2 resumed" is_state n2 "idle|none"

note "a probe that hangs past the deadline drains the node and leaves no process"
configure n3 "BREAKCHECK=$dir/hang" "DEADLINE=3"
wait_for 60 "n3 drained" is_state n3 "drained|breakcheck: no result within 3 seconds"
configure n3
wait_for 60 "n3 resumed" is_state n3 "idle|none"
[ -s "$dir/hang.pids" ] || fail "the hanging breakcheck never ran"
while read -r pid; do
  if kill -0 "$pid" 2>/dev/null; then
    fail "process $pid of a hung probe survived: $(ps -o pid,ppid,pgid,args -p "$pid")"
  fi
done <"$dir/hang.pids"

note "a node running a job is not probed"
# The job's node; until it is allocated the check may still probe it.
job=$(sbatch --parsable --nodelist=n4 --output=/dev/null --wrap 'sleep 300')
wait_for 60 "n4 allocated" sh -c "sinfo --noheader --Node --nodes=n4 --format=%T | grep -qx allocated"
before=$(stat -c %Y "$dir/n4/breakcheck.prom")
mark=$(ended n4)
wait_checked n4
wait_checked n4
grep -q 'node n4 not probed: it runs jobs (allocated)' "$dir/n4/healthcheck.log" ||
  fail "n4's check did not refuse: $(tail -n 3 "$dir/n4/healthcheck.log")"
# Checks that ended after the job was allocated probed nothing: the metrics
# file is the one of the last probe before the job.
[ "$(stat -c %Y "$dir/n4/breakcheck.prom")" = "$before" ] || fail "n4 was probed under its job"
[ "$(last_status n4)" = 2 ] || fail "n4's check: status $(last_status n4), expected 2 (left alone)"
is_state n4 "allocated|none" || fail "n4 under its job: $(state n4)"
scancel "$job"
wait_for 60 "n4 idle again" is_state n4 "idle|none"

note "a node drained by hand stays drained, failing or passing"
scontrol update nodename=n1 state=drain "reason=card swap by hand"
configure n1 "BREAKCHECK_ARGS=--cards 2 --fault ipu0:hanging-tile=0"
wait_checked n1
is_state n1 "drained|card swap by hand" || fail "n1 drained by hand became: $(state n1)"
grep -qx 'breakcheck_card_success{device="/dev/ipu0"} 0' "$dir/n1/breakcheck.prom" ||
  fail "n1's check did not run with the fault"
grep -q 'stays drained for its own reason (card swap by hand)' "$dir/n1/healthcheck.log" ||
  fail "n1's log does not say why it left the node alone"
configure n1
wait_checked n1
is_state n1 "drained|card swap by hand" || fail "n1 drained by hand became: $(state n1)"
scontrol update nodename=n1 state=resume
wait_for 60 "n1 idle again" is_state n1 "idle|none"

note "two checks started together probe once"
# Their own state directory, so that slurmd's checks of n1 do not take part;
# a breakcheck that counts its runs and takes long enough for both to meet.
mkdir -p "$dir/pair"
# The preflight before each probe is no probe: only probes are counted.
cat >"$dir/pair/breakcheck" <<EOF
#!/bin/sh
case " \$* " in
  *" --check-setup "*) ;;
  *) echo run >>"$dir/pair/runs"; sleep 3 ;;
esac
exec "$sim" "\$@"
EOF
chmod +x "$dir/pair/breakcheck"
sed -e "s|^BREAKCHECK=.*|BREAKCHECK=$dir/pair/breakcheck|" \
  -e "s|^STATE_DIR=.*|STATE_DIR=$dir/pair/state|" -e "s|^LOG=.*|LOG=$dir/pair/log|" \
  -e "s|^METRICS=.*|METRICS=$dir/pair/breakcheck.prom|" \
  "$dir/n1/etc/healthcheck.conf" >"$dir/pair/healthcheck.conf"
chmod 0644 "$dir/pair/healthcheck.conf"
SLURMD_NODENAME=n1 "$healthcheck" --config "$dir/pair/healthcheck.conf" --dry-run \
  >"$dir/pair/first.out" 2>&1 &
first=$!
SLURMD_NODENAME=n1 "$healthcheck" --config "$dir/pair/healthcheck.conf" --dry-run \
  >"$dir/pair/second.out" 2>&1 &
second=$!
status_first=0 status_second=0
wait "$first" || status_first=$?
wait "$second" || status_second=$?
[ "$status_first" = 0 ] && [ "$status_second" = 0 ] ||
  fail "the pair of checks exited $status_first and $status_second"
[ "$(wc -l <"$dir/pair/runs")" = 1 ] || fail "the pair probed $(wc -l <"$dir/pair/runs") times"
[ "$(grep -c 'skipped: another check of node n1 is running' "$dir/pair/log")" = 1 ] ||
  fail "no check of the pair skipped: $(cat "$dir/pair/log")"
grep -q '^would leave node n1 as it is (idle)$' "$dir/pair/first.out" "$dir/pair/second.out" ||
  fail "the dry run did not say what it would do: $(cat "$dir/pair/first.out" "$dir/pair/second.out")"

note "a bad configuration file is refused with its line"
mkdir -p "$dir/bad"
{
  sed '/^EXPECT_CARDS=/d' "$dir/n2/etc/healthcheck.conf"
  echo "EXPECT_CARDS=٣"
} >"$dir/bad/healthcheck.conf"
chmod 0644 "$dir/bad/healthcheck.conf"
line=$(grep -n '^EXPECT_CARDS=' "$dir/bad/healthcheck.conf" | cut -d: -f1)
status=0
SLURMD_NODENAME=n2 "$healthcheck" --config "$dir/bad/healthcheck.conf" >"$dir/bad/out" 2>&1 || status=$?
[ "$status" = 3 ] || fail "a bad value: status $status, expected 3: $(cat "$dir/bad/out")"
grep -qx "breakcheck-healthcheck: $dir/bad/healthcheck.conf:$line: EXPECT_CARDS must be a whole number from 1 to 4096, not '٣'" \
  "$dir/bad/out" || fail "the refusal does not name the line: $(cat "$dir/bad/out")"
grep -q Traceback "$dir/bad/out" && fail "a traceback: $(cat "$dir/bad/out")"
# A file that others can write is refused whatever it says.
cp "$dir/n2/etc/healthcheck.conf" "$dir/bad/writable.conf"
chmod 0664 "$dir/bad/writable.conf"
status=0
SLURMD_NODENAME=n2 "$healthcheck" --config "$dir/bad/writable.conf" >"$dir/bad/out" 2>&1 || status=$?
[ "$status" = 3 ] && grep -q "writable.conf: refused: writable by others than root (mode 0664)" "$dir/bad/out" ||
  fail "a writable file: status $status: $(cat "$dir/bad/out")"
is_state n2 "idle|none" || fail "n2 after the refused files: $(state n2)"

note "srun across the nodes, merged by fleet-report"
mkdir -p "$dir/report"
status=0
timeout 120 srun --nodes=2 --nodelist=n1,n2 --ntasks-per-node=1 --chdir="$source_dir" \
  --output="$dir/report/%N.json" sh -c '
    faults=""
    [ "$SLURMD_NODENAME" = n1 ] && faults="--fault ipu1:hanging-tile=0"
    exec "$1" --cards 2 $faults --all-devices --format json -- "$2" "$3"' sh \
  "$sim" "$build_dir/examples/c600.ipucfg" "$build_dir/sdk" || status=$?
[ "$status" -ne 0 ] || fail "srun passed though card 1 of n1 hangs"
status=0
"$source_dir/contrib/slurm/fleet-report" --format json "$dir/report/n1.json" "$dir/report/n2.json" \
  >"$dir/report/fleet.json" || status=$?
[ "$status" -eq 1 ] || fail "fleet-report exited $status, expected 1 (a host failed)"
python3 - "$dir/report/fleet.json" <<'EOF' || fail "the merged report: $(cat "$dir/report/fleet.json")"
import json, sys
report = json.load(open(sys.argv[1]))
summary = report["summary"]
assert summary == {"expected": 2, "reporting": 2, "passed": 1, "failed": 1, "missing": 0,
                   "unexpected": 0}, summary
assert [(p["host"], p["device"], p["stage"], p["cause"]) for p in report["problems"]] == \
    [("n1", "/dev/ipu1", "trap_wait", "memory-resident trap timed out")], report["problems"]
assert [h["host"] for h in report["hosts"]] == ["n1", "n2"], report["hosts"]
for host in report["hosts"]:
    assert [c["device"] for c in host["cards"]] == ["/dev/ipu0", "/dev/ipu1"], host
EOF
note "cluster test passed"
