#!/usr/bin/env bash
# The Debian packages as an operator gets them: built with the package
# target, checked by lintian, installed with dpkg -i into a scratch root of
# the test's own, and the installed breakcheck-sim run from / on the simulated
# card with the installed substitute SDK and sample configuration.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
source "$source_dir/contrib/tests/testlib.sh"

need_commands dpkg-deb dpkg-shlibdeps
make_scratch package
root=$SCRATCH/root

note "cmake --build $build_dir --target package"
rm -f "$build_dir"/breakcheck*_*.deb
cmake --build "$build_dir" --target package >"$SCRATCH/package.log" 2>&1 ||
  fail "the package target failed: $(tail -n 20 "$SCRATCH/package.log")"
shopt -s nullglob
debs=("$build_dir"/breakcheck_*.deb)
standins=("$build_dir"/breakcheck-standins_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one breakcheck package, found: ${debs[*]:-none}"
[ ${#standins[@]} -eq 1 ] || fail "expected one breakcheck-standins package, found: ${standins[*]:-none}"

for deb in "${debs[0]}" "${standins[0]}"; do
  dpkg-deb --info "$deb" >"$SCRATCH/$(basename "$deb").info"
done

# Lintian, where it is at hand (scripts/setup installs it): no error and no
# warning for either package.
if command -v lintian >/dev/null 2>&1; then
  lintian --tag-display-limit 0 "${debs[0]}" "${standins[0]}" >"$SCRATCH/lintian.out" 2>&1 || true
  if grep -E '^(E|W): ' "$SCRATCH/lintian.out" >"$SCRATCH/lintian.findings"; then
    fail "lintian: $(cat "$SCRATCH/lintian.findings")"
  fi
fi

# Installed by dpkg into a root of the test's own: an empty database, and the
# packages' library dependencies are the host's, so they are not looked for
# in that root.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless \
  -i "${debs[0]}" "${standins[0]}" >"$SCRATCH/dpkg.log" 2>&1 ||
  fail "dpkg -i: $(tail -n 20 "$SCRATCH/dpkg.log")"

# The files of each package, and nothing of one in the other.
dpkg-deb --contents "${debs[0]}" >"$SCRATCH/breakcheck.contents"
dpkg-deb --contents "${standins[0]}" >"$SCRATCH/standins.contents"
for path in ./usr/bin/breakcheck ./usr/share/breakcheck/device/static_runtime.S \
    ./usr/share/breakcheck/examples/c600.ipucfg ./usr/share/man/man1/breakcheck.1.gz \
    ./usr/share/man/man8/breakcheck-healthcheck.8.gz ./usr/share/man/man1/breakcheck-fleet-report.1.gz \
    ./usr/share/doc/breakcheck/copyright ./usr/share/doc/breakcheck/changelog.gz \
    ./usr/sbin/breakcheck-healthcheck ./usr/bin/breakcheck-fleet-report \
    ./usr/share/breakcheck/prometheus/breakcheck.rules.yml \
    ./etc/breakcheck/healthcheck.conf; do
  grep -q " $path\$" "$SCRATCH/breakcheck.contents" || fail "breakcheck lacks $path"
done
for path in ./usr/bin/breakcheck-sim ./usr/bin/breakcheck-replay ./usr/bin/ipucfg ./usr/lib/breakcheck/sdk/bin/popc \
    ./usr/lib/breakcheck/sdk/bin/pop-objdump \
    ./usr/lib/breakcheck/sdk/bin/ipu/tile_bootloader_cc_dbg_ipu21.elf \
    ./usr/share/man/man1/breakcheck-sim.1.gz ./usr/share/man/man1/breakcheck-replay.1.gz \
    ./usr/share/man/man1/ipucfg.1.gz ./usr/share/doc/breakcheck-standins/copyright \
    ./usr/bin/breakcheck-fleet-sim ./usr/share/man/man1/breakcheck-fleet-sim.1.gz \
    ./usr/share/doc/breakcheck-standins/changelog.gz; do
  grep -q " $path\$" "$SCRATCH/standins.contents" || fail "breakcheck-standins lacks $path"
done
grep -q 'breakcheck-sim' "$SCRATCH/breakcheck.contents" && fail "breakcheck holds a stand-in"

info=$SCRATCH/$(basename "${debs[0]}").info
grep -q '^ Depends:.*python3' "$info" || fail "breakcheck does not depend on python3: $(cat "$info")"
grep -q '^ Depends:.*libelf1' "$info" || fail "breakcheck's library dependencies are missing: $(cat "$info")"
dpkg-deb --ctrl-tarfile "${debs[0]}" | tar -xO ./conffiles | grep -qx /etc/breakcheck/healthcheck.conf ||
  fail "the health check's configuration is no conffile"
grep -q "^ Depends:.*breakcheck (= " "$SCRATCH/$(basename "${standins[0]}").info" ||
  fail "breakcheck-standins does not depend on its breakcheck"

# The installed configuration names the installed paths.
conf=$root/etc/breakcheck/healthcheck.conf
grep -qx 'BREAKCHECK=/usr/bin/breakcheck' "$conf" || fail "healthcheck.conf: $(cat "$conf")"
grep -qx 'RUNTIME_ROOT=/usr/share/breakcheck' "$conf" || fail "healthcheck.conf: $(cat "$conf")"
# The installed health check refuses the file as shipped, which leaves the
# node's CONFIG and SDK to the operator, and takes it once they are set.
python3 - "$root/usr/sbin/breakcheck-healthcheck" "$conf" <<'EOF' || fail "the installed check and its configuration"
import importlib.machinery, importlib.util, sys
loader = importlib.machinery.SourceFileLoader("healthcheck", sys.argv[1])
module = importlib.util.module_from_spec(importlib.util.spec_from_loader("healthcheck", loader))
loader.exec_module(module)
with open(sys.argv[2], "rb") as f:
    shipped = f.read()
try:
    module.parse_config(shipped, sys.argv[2])
    raise SystemExit("the shipped configuration was taken with no CONFIG")
except module.ConfigError as e:
    assert "CONFIG is not set" in str(e), e
config = module.parse_config(shipped + b"CONFIG=/etc/breakcheck/c600.ipucfg\nSDK=/opt/ipu-sdk\n",
                             sys.argv[2])
assert config["DEADLINE"] < 60 and config["STATE_DIR"] == "/var/lib/breakcheck", config
EOF
# The alert rules load.
if command -v promtool >/dev/null 2>&1; then
  promtool check rules "$root/usr/share/breakcheck/prometheus/breakcheck.rules.yml" \
    >"$SCRATCH/rules.out" 2>&1 || fail "promtool check rules: $(cat "$SCRATCH/rules.out")"
fi

# Every manual page renders, where man is at hand.
if command -v man >/dev/null 2>&1; then
  for page in "$root"/usr/share/man/man*/*.gz; do
    MANWIDTH=80 man -l "$page" >"$SCRATCH/man.txt" 2>"$SCRATCH/man.err" ||
      fail "man -l $page: $(cat "$SCRATCH/man.err")"
    for section in SYNOPSIS "EXIT STATUS"; do
      grep -q "^$section" "$SCRATCH/man.txt" || fail "$(basename "$page") has no $section"
    done
  done
  MANWIDTH=80 man -l "$root/usr/share/man/man1/breakcheck.1.gz" >"$SCRATCH/man.txt"
  for section in OPTIONS FILES ENVIRONMENT "THE RUNTIME SOURCE"; do
    grep -q "^$section" "$SCRATCH/man.txt" || fail "breakcheck.1 has no $section"
  done
fi

export IPU_KERNEL_CACHE=$SCRATCH/cache
probe_line='tile=0 context_state=3 pc=0x[0-9a-f]\{8\} status=0x00000020 exception=TEXCPT_PBRK0'
config=$root/usr/share/breakcheck/examples/c600.ipucfg
sdk=$root/usr/lib/breakcheck/sdk

note "the installed breakcheck-sim, from /, with the runtime source it was installed with"
status=0
(cd / && "$root/usr/bin/breakcheck-sim" "$config" "$sdk") >"$SCRATCH/run.out" 2>"$SCRATCH/run.err" ||
  status=$?
[ "$status" -eq 0 ] || fail "the installed probe exited $status: $(cat "$SCRATCH/run.err")"
grep -qx "$probe_line" "$SCRATCH/run.out" || fail "the installed probe printed: $(cat "$SCRATCH/run.out")"

# A runtime source in the working directory comes first: a broken one there
# fails the run even though the installed one is fine.
mkdir -p "$SCRATCH/site/device"
echo 'this is no assembly' >"$SCRATCH/site/device/static_runtime.S"
status=0
(cd "$SCRATCH/site" && "$root/usr/bin/breakcheck-sim" "$config" "$sdk") >/dev/null 2>"$SCRATCH/site.err" ||
  status=$?
[ "$status" -eq 1 ] || fail "a broken runtime source in the working directory: exit $status"

# --runtime names it outright, from any directory.
status=0
(cd "$SCRATCH/site" && "$root/usr/bin/breakcheck-sim" --runtime "$root/usr/share/breakcheck/device/static_runtime.S" \
  "$config" "$sdk") >"$SCRATCH/named.out" 2>"$SCRATCH/named.err" || status=$?
[ "$status" -eq 0 ] || fail "--runtime exited $status: $(cat "$SCRATCH/named.err")"

# Neither in the working directory nor installed: the error says where it looked.
mv "$root/usr/share/breakcheck/device/static_runtime.S" "$SCRATCH/static_runtime.S.moved"
status=0
(cd / && "$root/usr/bin/breakcheck-sim" "$config" "$sdk") >/dev/null 2>"$SCRATCH/none.err" || status=$?
mv "$SCRATCH/static_runtime.S.moved" "$root/usr/share/breakcheck/device/static_runtime.S"
[ "$status" -eq 1 ] || fail "a run with no runtime source exited $status"
expected="Error: no runtime source: neither device/static_runtime.S in the working directory (/) nor $(cd "$root" && pwd -P)/usr/share/breakcheck/device/static_runtime.S exists; name one with --runtime FILE"
[ "$(cat "$SCRATCH/none.err")" = "$expected" ] || fail "no runtime source: $(cat "$SCRATCH/none.err")"
# walkthrough DOC NAME: the lines of DOC between its walkthrough marks, as
# they stand but for the installed tree's paths for /usr, run in a directory
# of their own; their standard output is left in $SCRATCH/NAME/out and the
# status of the last command in $walk_status.
walkthrough() {
  mkdir -p "$SCRATCH/$2"
  sed -n '/^<!-- walkthrough -->$/,/^<!-- \/walkthrough -->$/p' "$1" |
    sed -e '1,2d' | sed -e '$d' | sed -e '$d' | sed -e "s|/usr/|$root/usr/|g" \
    >"$SCRATCH/$2/walkthrough.sh"
  [ -s "$SCRATCH/$2/walkthrough.sh" ] || fail "$1 has no walkthrough"
  walk_status=0
  (cd "$SCRATCH/$2" && PATH="$root/usr/bin:$root/usr/sbin:$PATH" bash -u walkthrough.sh) \
    >"$SCRATCH/$2/out" 2>"$SCRATCH/$2/err" || walk_status=$?
}
# expect_lines NAME PATTERN...: each pattern matches a line the walkthrough printed.
expect_lines() {
  local name=$1
  shift
  for expected in "$@"; do
    grep -q -- "$expected" "$SCRATCH/$name/out" ||
      fail "the $name walkthrough printed no $expected: $(cat "$SCRATCH/$name/out" "$SCRATCH/$name/err")"
  done
}

note "the installed fleet-sim finds every piece it runs in the installed tree"
# It looks for them before it reads the schedule: an empty one is the first thing it refuses.
status=0
"$root/usr/bin/breakcheck-fleet-sim" --nodes 1 --cards 1 --interval 10 --duration 10 \
  --schedule /dev/null >/dev/null 2>"$SCRATCH/fleet-sim.err" || status=$?
[ "$status" -eq 2 ] && [ "$(cat "$SCRATCH/fleet-sim.err")" = "fleet-sim: /dev/null: no event in the schedule" ] ||
  fail "the installed fleet-sim: status $status: $(cat "$SCRATCH/fleet-sim.err")"

note "the README's walkthrough, with the installed packages"
walkthrough "$source_dir/README.md" walk
# The fleet report of the failing node is its last command.
[ "$walk_status" -eq 1 ] || fail "the walkthrough ended with $walk_status: $(cat "$SCRATCH/walk/err")"
expect_lines walk "$probe_line" '^PASS config: ' '^breakcheck_card_success{device="/dev/ipu1"} 0$' \
  '^hosts expected 1, reporting 1, passed 0, failed 1, missing 0$' \
  '^would drain node .*: breakcheck: ipu1: 1 of 1472 tiles failed'
grep -q 'data-physical="5"' "$SCRATCH/walk/tiles.svg" || fail "the walkthrough drew no tile map"

note "the health check's walkthrough, with the installed packages"
walkthrough "$source_dir/contrib/slurm/README.md" slurm-walk
[ "$walk_status" -eq 1 ] || fail "the health check's walkthrough ended with $walk_status"
expect_lines slurm-walk '^would drain node .*: breakcheck: ipu2: trap timeout' \
  '^breakcheck_run_success 0$' '^breakcheck_cards_found 3$' '^vm\|/dev/ipu2  *failed'
note "package test passed"
