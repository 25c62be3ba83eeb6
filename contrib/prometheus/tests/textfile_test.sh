#!/usr/bin/env bash
# breakcheck --metrics against a real node_exporter: prometheus-node-exporter
# serves a textfile directory on 127.0.0.1 with a port of this run's own, and
# the test scrapes it after a passing run, a failing run and a run that fails
# before any card. The scraped metrics must hold each run's values, the
# collector must have read the file without error, and promtool must accept
# the file.
#
#   textfile_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
source "$source_dir/contrib/tests/testlib.sh"

need_commands prometheus-node-exporter promtool python3
sim=$build_dir/bin/breakcheck-sim

make_scratch textfile
watchdog 400
dir=$SCRATCH
mkdir -p "$dir/textfile" "$dir/cache"
export IPU_KERNEL_CACHE=$dir/cache
SHOW_LOGS="$dir/node_exporter.log"
read -r port <<<"$(free_ports 1)"

note "node_exporter on 127.0.0.1:$port, textfile directory $dir/textfile"
# Only the textfile collector: the test reads nothing else, and the others
# would spend the scrape on this machine's hardware.
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" \
  --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$dir/textfile" >"$dir/node_exporter.log" 2>&1 &
echo $! >"$dir/node_exporter.pid"
track_daemon "$dir/node_exporter.pid"

# scrape: the exposition node_exporter serves now, into $dir/scrape.
scrape() {
  python3 - "http://127.0.0.1:$port/metrics" >"$dir/scrape" 2>/dev/null <<'EOF'
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=5) as response:
    sys.stdout.write(response.read().decode())
EOF
}
wait_for 30 "node_exporter answers" scrape

# expect_scraped REGEX...: every line pattern is in the scrape.
expect_scraped() {
  local pattern
  for pattern in "$@"; do
    grep -Eq "^$pattern\$" "$dir/scrape" ||
      fail "scrape lacks /$pattern/; it holds: $(grep -E '^(breakcheck|node_textfile)' "$dir/scrape")"
  done
}

# probe NAME EXPECTED_STATUS ARGS...: one breakcheck-sim run writing the
# metrics file; the file is then checked by promtool and scraped.
probe() {
  local name=$1 expected=$2
  shift 2
  local status=0 before after
  before=$(date +%s)
  (cd "$source_dir" && "$sim" --metrics "$dir/textfile/breakcheck.prom" "$@") \
    >"$dir/$name.out" 2>"$dir/$name.err" || status=$?
  after=$(date +%s)
  [ "$status" -eq "$expected" ] ||
    fail "$name run exited $status, expected $expected: $(cat "$dir/$name.err")"
  [ -f "$dir/textfile/breakcheck.prom" ] || fail "$name run wrote no metrics file"
  ls -A "$dir/textfile" | grep -qv '^breakcheck\.prom$' &&
    fail "$name run left a file beside the metrics file: $(ls "$dir/textfile")"
  cp "$dir/textfile/breakcheck.prom" "$dir/$name.prom"
  promtool check metrics <"$dir/$name.prom" >"$dir/$name.promtool" 2>&1 ||
    fail "promtool rejects the $name run's metrics: $(cat "$dir/$name.promtool")"
  scrape || fail "node_exporter did not answer after the $name run"
  expect_scraped 'node_textfile_scrape_error 0'
  # The run's timestamp, as node_exporter serves it, lies within the run.
  local stamp
  stamp=$(sed -n 's/^breakcheck_last_run_timestamp_seconds \([0-9.e+]*\)$/\1/p' "$dir/scrape")
  python3 -c "import sys; t = float(sys.argv[1]); sys.exit(not ($before - 1 <= t <= $after + 1))" \
    "${stamp:-nan}" || fail "$name run's timestamp $stamp is not within [$before, $after]"
}

config=$build_dir/examples/c600.ipucfg
sdk=$build_dir/sdk

note "a passing run"
probe pass 0 "$config" "$sdk"
expect_scraped \
  'breakcheck_card_success\{device="/dev/ipu0"\} 1' \
  'breakcheck_report_info\{device="/dev/ipu0",exception="TEXCPT_PBRK0"\} 1' \
  'breakcheck_stage_duration_seconds\{device="/dev/ipu0",stage="load"\} [0-9.e+-]+' \
  'breakcheck_stage_duration_seconds\{device="build",stage="runtime"\} [0-9.e+-]+' \
  'breakcheck_build_info\{cache="(hit|compile)"\} 1' \
  'breakcheck_run_success 1' \
  'breakcheck_cards_found 1' \
  '# TYPE breakcheck_card_success gauge'
grep -q 'breakcheck_run_error_info{' "$dir/scrape" && fail "a passing run has a reason to fail"

note "a failing run: a wrong trap on the first tile"
probe fail 1 --fault trap=0 "$config" "$sdk"
expect_scraped \
  'breakcheck_card_success\{device="/dev/ipu0"\} 0' \
  'breakcheck_report_info\{device="/dev/ipu0",exception="TEXCPT_PBRK1"\} 1'

note "a run that fails before any card: every selected device is 0"
probe before 1 --cards 2 --device /dev/ipu0 --device /dev/ipu1 "$dir/no-such.ipucfg" "$sdk"
expect_scraped \
  'breakcheck_card_success\{device="/dev/ipu0"\} 0' \
  'breakcheck_card_success\{device="/dev/ipu1"\} 0' \
  'breakcheck_run_success 0' \
  "breakcheck_run_error_info\\{reason=\"read $dir/no-such.ipucfg\"\\} 1"
grep -q 'breakcheck_stage_duration_seconds{device="/dev/ipu' "$dir/scrape" &&
  fail "a run that reached no card reports card stages"

note "with --tiles all, the failing tiles of a card"
probe tiles 1 --cards 2 --all-devices --tiles all --fault ipu1:hanging-tile=5 "$config" "$sdk"
expect_scraped \
  'breakcheck_card_success\{device="/dev/ipu0"\} 1' \
  'breakcheck_card_success\{device="/dev/ipu1"\} 0' \
  'breakcheck_failing_tiles\{device="/dev/ipu0"\} 0' \
  'breakcheck_failing_tiles\{device="/dev/ipu1"\} 1'

note "a run over one named card keeps the other card's series of the file"
probe one 0 --cards 2 --device /dev/ipu0 --expect-cards 1 "$config" "$sdk"
expect_scraped \
  'breakcheck_card_success\{device="/dev/ipu0"\} 1' \
  'breakcheck_card_success\{device="/dev/ipu1"\} 0' \
  'breakcheck_failing_tiles\{device="/dev/ipu1"\} 1' \
  'breakcheck_run_success 1' \
  'breakcheck_cards_expected 1'

note "a card fewer than expected"
probe fewer 1 --cards 2 --all-devices --expect-cards 3 "$config" "$sdk"
expect_scraped \
  'breakcheck_cards_expected 3' \
  'breakcheck_cards_found 2' \
  'breakcheck_run_success 0' \
  'breakcheck_run_error_info\{reason="2 of 3 expected cards found"\} 1'
grep -q 'breakcheck_failing_tiles{device="/dev/ipu1"}' "$dir/scrape" &&
  fail "a run over every card kept the series of an earlier run"

note "a device path that is not UTF-8 leaves the file readable"
# The byte 0xff becomes U+FFFD in the label, as in the JSON document.
probe bytes 1 --cards 2 --device "$(printf '/dev/ipu\377')" "$config" "$sdk"
expect_scraped 'breakcheck_card_success\{device="/dev/ipu�"\} 0'

note "node_exporter test passed"
