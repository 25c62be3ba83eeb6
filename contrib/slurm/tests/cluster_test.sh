#!/usr/bin/env bash
# The Slurm health check against a real Slurm: slurmctld and two compute
# nodes (slurmd -N n1, slurmd -N n2 on 127.0.0.1 with ports of their own,
# each in a UTS namespace named after its node), authenticated by a private
# munged. Each node's breakcheck is breakcheck-sim with two simulated cards
# and the faults the test writes into that node's fault file.
#
#   cluster_test.sh SOURCE_DIR BUILD_DIR
#
# It checks that a fault on one card of one node drains exactly that node with
# the card's reason, that clearing the fault resumes it, that a node drained
# by hand stays drained whatever the check finds, and that srun across the
# nodes and fleet-report give one report keyed by host.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
source "$source_dir/contrib/tests/testlib.sh"

need_commands slurmctld slurmd scontrol sinfo srun munged unshare python3
sim=$build_dir/bin/breakcheck-sim

make_scratch slurm
watchdog 900
dir=$SCRATCH
nodes=(n1 n2)
SHOW_LOGS="$dir/log/slurmctld.log $dir/log/slurmd.n1.log $dir/log/slurmd.n2.log"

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

# --- each node: its fault file, its breakcheck and its health-check configuration
for node in "${nodes[@]}"; do
  mkdir -p "$dir/$node"
  : >"$dir/$node/faults"
  cat >"$dir/$node/healthcheck.conf" <<EOF
# written by cluster_test.sh for node $node
BREAKCHECK=$dir/breakcheck
CONFIG=$build_dir/examples/c600.ipucfg
SDK=$build_dir/sdk
RUNTIME_ROOT=$source_dir
DEVICES=all
WAIT=5
TIMEOUT=120
METRICS=$dir/$node/breakcheck.prom
KERNEL_CACHE=$dir/cache
EOF
done

# The node's "breakcheck": two simulated cards, with that node's faults (the
# health check's from its file "faults"; a job's from the file FAULT_FILE names).
cat >"$dir/breakcheck" <<EOF
#!/usr/bin/env bash
set -euo pipefail
faults=()
while read -r fault; do
  [ -n "\$fault" ] && faults+=(--fault "\$fault")
done <"$dir/\$SLURMD_NODENAME/\${FAULT_FILE:-faults}"
export IPU_KERNEL_CACHE=$dir/cache
exec "$sim" --cards 2 "\${faults[@]}" "\$@"
EOF

# HealthCheckProgram: slurmd gives it no environment but SLURMD_NODENAME, so
# this names the node's configuration and the cluster's slurm.conf. slurmd
# starts a check every interval even while the last one runs (on a slow
# machine a sanitized run takes longer), so the runs of a node take turns
# under a lock, and each records when it started and its status: a run that
# started after the test changed something is one that saw the change.
cat >"$dir/healthcheck" <<EOF
#!/bin/sh
export SLURM_CONF=$dir/slurm.conf
export BREAKCHECK_HEALTHCHECK_CONF=$dir/\$SLURMD_NODENAME/healthcheck.conf
exec flock "$dir/\$SLURMD_NODENAME/lock" sh -c '
  start=\$(date +%s%N)
  "$source_dir/contrib/slurm/healthcheck" 2>>"$dir/\$SLURMD_NODENAME/healthcheck.log"
  echo "\$start \$?" >>"$dir/\$SLURMD_NODENAME/runs"'
EOF
chmod +x "$dir/breakcheck" "$dir/healthcheck"

# --- slurm.conf with this run's ports
read -r ctld_port n1_port n2_port <<<"$(free_ports 3)"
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
# An interval of 1 leaves a resumed node not responding; 2 works.
HealthCheckProgram=$dir/healthcheck
HealthCheckInterval=2
HealthCheckNodeState=ANY
NodeName=n1 NodeHostname=n1 NodeAddr=127.0.0.1 Port=$n1_port CPUs=1 State=UNKNOWN
NodeName=n2 NodeHostname=n2 NodeAddr=127.0.0.1 Port=$n2_port CPUs=1 State=UNKNOWN
PartitionName=probe Nodes=n1,n2 Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$dir/slurm.conf

note "starting slurmctld and slurmd -N n1, -N n2"
slurmctld -i -f "$SLURM_CONF" || fail "slurmctld did not start"
track_daemon "$dir/slurmctld.pid"
for node in "${nodes[@]}"; do
  # Its own host name, so that each node's breakcheck reports its own host.
  unshare --uts sh -c 'hostname "$1" && shift && exec "$@"' sh "$node" \
    slurmd -N "$node" -f "$SLURM_CONF" || fail "slurmd -N $node did not start"
  track_daemon "$dir/slurmd.$node.pid"
done

# state NODE: "STATE|REASON" as sinfo shows them.
state() {
  sinfo --noheader --Node --nodes="$1" --format='%T|%E' 2>/dev/null | head -n 1
}
# now: a mark in the runs' clock.
now() {
  date +%s%N
}
# checked_after NODE MARK: a run of the node's health check that started
# after MARK has finished.
checked_after() {
  [ -f "$dir/$1/runs" ] && awk -v mark="$2" '$1 > mark { found = 1 } END { exit !found }' "$dir/$1/runs"
}
# status_after NODE MARK: the status of the last run that started after MARK.
status_after() {
  awk -v mark="$2" '$1 > mark { status = $2 } END { print status }' "$dir/$1/runs"
}
is_state() {
  [ "$(state "$1")" = "$2" ]
}
drained_by_breakcheck() {
  [[ "$(state "$1")" == drained\|breakcheck:\ * ]]
}

wait_for 180 "both nodes idle" sh -c \
  "sinfo --noheader --Node --format=%T | sort | tr '\n' ' ' | grep -qx 'idle idle '"
wait_for 180 "n1 checked" checked_after n1 0
wait_for 180 "n2 checked" checked_after n2 0
is_state n1 "idle|none" || fail "n1 after passing checks: $(state n1)"
is_state n2 "idle|none" || fail "n2 after passing checks: $(state n2)"
grep -q '^breakcheck_card_success{device="/dev/ipu1"} 1' "$dir/n2/breakcheck.prom" ||
  fail "n2's metrics do not show card 1 passing"

note "a hanging tile on card 1 of n2 drains n2, and only n2"
echo "ipu1:hanging-tile=0" >"$dir/n2/faults"
wait_for 180 "n2 drained by breakcheck" drained_by_breakcheck n2
expected="drained|breakcheck: /dev/ipu1: memory-resident trap timed out"
[ "$(state n2)" = "$expected" ] || fail "n2: $(state n2), expected $expected"
sinfo -R --noheader --format='%E|%u|%N' | grep -qx 'breakcheck: /dev/ipu1: memory-resident trap timed out|root|n2' ||
  fail "sinfo -R: $(sinfo -R)"
n1_mark=$(now)
wait_for 180 "n1 checked again" checked_after n1 "$n1_mark"
is_state n1 "idle|none" || fail "n1 was touched: $(state n1)"
grep -q '^breakcheck_card_success{device="/dev/ipu1"} 0' "$dir/n2/breakcheck.prom" ||
  fail "n2's metrics do not show card 1 failing"
echo "sinfo -R of the drained node, as it is and with the whole reason:" >&2
sinfo -R >&2
sinfo -R --format='%60E %9u %19H %N' >&2

note "a card still held by another probe after the wait leaves either node as it is"
# The simulated card's "other probe" holds it for 60 s of its clock; WAIT is 5.
echo "ipu1:held=60" >"$dir/n2/faults"
echo "ipu0:held=60" >"$dir/n1/faults"
n1_mark=$(now)
n2_mark=$(now)
wait_for 180 "n1 checked with a held card" checked_after n1 "$n1_mark"
wait_for 180 "n2 checked with a held card" checked_after n2 "$n2_mark"
[ "$(state n2)" = "$expected" ] || fail "n2 with a held card: $(state n2), expected $expected"
is_state n1 "idle|none" || fail "n1 with a held card: $(state n1)"
grep -q 'still held by another probe' "$dir/n1/healthcheck.log" ||
  fail "n1's health check did not see the held card: $(tail -n 3 "$dir/n1/healthcheck.log")"
# Held for less than the wait: the probe waits its turn, and passes.
echo "ipu0:held=2" >"$dir/n1/faults"
n1_mark=$(now)
wait_for 180 "n1 checked with a briefly held card" checked_after n1 "$n1_mark"
is_state n1 "idle|none" || fail "n1 after waiting for its card: $(state n1)"
[ "$(status_after n1 "$n1_mark")" = 0 ] || fail "n1's check failed after waiting for its card"
: >"$dir/n1/faults"

note "clearing the fault resumes n2"
: >"$dir/n2/faults"
wait_for 180 "n2 resumed" sh -c "sinfo --noheader --Node --nodes=n2 --format='%T|%E' | grep -qx 'idle|none'"

note "a node drained by hand stays drained, failing or passing"
scontrol update nodename=n1 state=drain "reason=card swap by hand"
echo "ipu0:hanging-tile=0" >"$dir/n1/faults"
n1_mark=$(now)
wait_for 180 "n1 checked with the fault" checked_after n1 "$n1_mark"
is_state n1 "drained|card swap by hand" || fail "n1 drained by hand became: $(state n1)"
grep -q '^breakcheck_card_success{device="/dev/ipu0"} 0' "$dir/n1/breakcheck.prom" ||
  fail "n1's check did not run with the fault"
: >"$dir/n1/faults"
n1_mark=$(now)
wait_for 180 "n1 checked without the fault" checked_after n1 "$n1_mark"
is_state n1 "drained|card swap by hand" || fail "n1 drained by hand became: $(state n1)"
scontrol update nodename=n1 state=resume
wait_for 180 "n1 idle again" sh -c "sinfo --noheader --Node --nodes=n1 --format='%T|%E' | grep -qx 'idle|none'"

note "srun across both nodes, merged by fleet-report"
: >"$dir/n2/job-faults"
echo "ipu1:hanging-tile=0" >"$dir/n1/job-faults"
mkdir -p "$dir/report"
status=0
FAULT_FILE=job-faults timeout 120 srun --nodes=2 --ntasks-per-node=1 --chdir="$source_dir" --output="$dir/report/%N.json" \
  "$dir/breakcheck" --all-devices --format json -- "$build_dir/examples/c600.ipucfg" "$build_dir/sdk" ||
  status=$?
[ "$status" -ne 0 ] || fail "srun passed though card 1 of n1 hangs"
status=0
"$source_dir/contrib/slurm/fleet-report" "$dir/report/n1.json" "$dir/report/n2.json" \
  >"$dir/report/fleet.json" || status=$?
[ "$status" -eq 1 ] || fail "fleet-report exited $status, expected 1 (a host failed)"
python3 - "$dir/report/fleet.json" <<'EOF' || fail "the merged report: $(cat "$dir/report/fleet.json")"
import json, sys
report = json.load(open(sys.argv[1]))
assert sorted(report["hosts"]) == ["n1", "n2"], report["hosts"].keys()
summary = report["summary"]
assert summary["hosts"] == 2 and summary["passed_hosts"] == 1, summary
assert summary["failed_hosts"] == ["n1"], summary
assert summary["cards"] == 4, summary
assert summary["failed_cards"] == [{"host": "n1", "device": "/dev/ipu1",
                                    "error": "memory-resident trap timed out"}], summary
for host in ("n1", "n2"):
    assert [c["device"] for c in report["hosts"][host]["cards"]] == ["/dev/ipu0", "/dev/ipu1"]
EOF
note "cluster test passed"
