#!/usr/bin/env bash
# The Debian packages as an operator gets them: built with the package
# target, unpacked into a scratch root with dpkg -x, and the installed
# breakcheck-sim run from the installed share directory on the simulated card
# with the installed substitute SDK and sample configuration.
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
  dpkg-deb -x "$deb" "$root"
done

# The files of each package, and nothing of one in the other.
dpkg-deb --contents "${debs[0]}" >"$SCRATCH/breakcheck.contents"
dpkg-deb --contents "${standins[0]}" >"$SCRATCH/standins.contents"
for path in ./usr/bin/breakcheck ./usr/share/breakcheck/device/static_runtime.S \
    ./usr/share/breakcheck/examples/c600.ipucfg ./usr/share/man/man1/breakcheck.1 \
    ./usr/sbin/breakcheck-healthcheck ./usr/bin/breakcheck-fleet-report \
    ./etc/breakcheck/healthcheck.conf; do
  grep -q " $path\$" "$SCRATCH/breakcheck.contents" || fail "breakcheck lacks $path"
done
for path in ./usr/bin/breakcheck-sim ./usr/bin/breakcheck-replay ./usr/bin/ipucfg ./usr/lib/breakcheck/sdk/bin/popc \
    ./usr/lib/breakcheck/sdk/bin/pop-objdump \
    ./usr/lib/breakcheck/sdk/bin/ipu/tile_bootloader_cc_dbg_ipu21.elf; do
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

# The manual page renders, where man is at hand.
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man -l "$root/usr/share/man/man1/breakcheck.1" >"$SCRATCH/man.txt" 2>"$SCRATCH/man.err" ||
    fail "man -l breakcheck.1: $(cat "$SCRATCH/man.err")"
  for section in SYNOPSIS OPTIONS "EXIT STATUS" FILES ENVIRONMENT "THE WORKING DIRECTORY"; do
    grep -q "^$section" "$SCRATCH/man.txt" || fail "the manual page has no $section"
  done
fi

note "the installed breakcheck-sim, from the installed share directory"
export IPU_KERNEL_CACHE=$SCRATCH/cache
status=0
(cd "$root/usr/share/breakcheck" &&
  "$root/usr/bin/breakcheck-sim" examples/c600.ipucfg "$root/usr/lib/breakcheck/sdk") \
  >"$SCRATCH/run.out" 2>"$SCRATCH/run.err" || status=$?
[ "$status" -eq 0 ] || fail "the installed probe exited $status: $(cat "$SCRATCH/run.err")"
grep -qx 'tile=0 context_state=3 pc=0x[0-9a-f]\{8\} status=0x00000020 exception=TEXCPT_PBRK0' "$SCRATCH/run.out" ||
  fail "the installed probe printed: $(cat "$SCRATCH/run.out")"

# And only from there: the runtime source is found from the working directory.
status=0
(cd "$SCRATCH" && "$root/usr/bin/breakcheck-sim" "$root/usr/share/breakcheck/examples/c600.ipucfg" \
  "$root/usr/lib/breakcheck/sdk") >/dev/null 2>"$SCRATCH/elsewhere.err" || status=$?
[ "$status" -eq 1 ] || fail "a run outside the share directory exited $status"
grep -q 'No such file or directory' "$SCRATCH/elsewhere.err" ||
  fail "a run outside the share directory: $(cat "$SCRATCH/elsewhere.err")"
note "package test passed"
