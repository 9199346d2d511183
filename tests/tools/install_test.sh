#!/bin/sh
# A fresh install as a user makes it: `cmake --install` of the build into an
# empty root (DESTDIR, prefix /usr), then the installed qlm-fsb installs its
# service and shows and sets the green-zone percentage on that root
# (QLM_TOOLS_ROOT), with a recording systemctl standing in for the machine's.
# Arguments: the cmake program, the build directory.
set -u
cmake=$1
build=$2
work=$(mktemp -d /tmp/qlm-install-XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
root=$work/root
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install ended with $?"; }

for f in usr/bin/qlm-fsb usr/bin/qlm-filesize usr/bin/qlmv_sim usr/include/qlm_kvsdk.h \
         usr/lib/systemd/system/qlm-fsb.service; do
    [ -f "$root/$f" ] || fail "$f is not installed"
done
for f in qlm-fsb qlm-filesize qlmv_sim; do
    [ -x "$root/usr/bin/$f" ] || fail "usr/bin/$f is not executable"
done
for lib in qlm_kvsdk qlm_kvsvc; do
    ls "$root"/usr/lib*/lib$lib.so* >/dev/null 2>&1 || ls "$root"/usr/lib/*/lib$lib.so* >/dev/null 2>&1 ||
        fail "lib$lib.so is not installed"
    ls "$root"/usr/lib*/pkgconfig/$lib.pc "$root"/usr/lib/*/pkgconfig/$lib.pc 2>/dev/null | grep -q . ||
        fail "$lib.pc is not installed"
done
[ -d "$root/etc/quillmere" ] || fail "etc/quillmere is not made"
grep -qx 'ExecStart=/usr/bin/qlm-fsb -d -p /run/qlm-fsb.pid' "$root/usr/lib/systemd/system/qlm-fsb.service" ||
    fail "the installed unit does not start the installed program"

# The machine's part: a systemd directory and a systemctl that records.
mkdir -p "$root/etc/systemd/system" "$work/bin"
printf '#!/bin/sh\necho "systemctl $*" >> "%s/commands.log"\n' "$work" >"$work/bin/systemctl"
chmod 755 "$work/bin/systemctl"

fsb() { env QLM_TOOLS_ROOT="$root" PATH="$work/bin:$PATH" "$root/usr/bin/qlm-fsb" "$@"; }
expect() { # expected-status expected-output command...
    want_rc=$1 want_out=$2
    shift 2
    out=$("$@")
    rc=$?
    [ "$rc" = "$want_rc" ] || fail "qlm-fsb ${*#fsb }: status $rc, not $want_rc (output: $out)"
    [ "$out" = "$want_out" ] || fail "qlm-fsb ${*#fsb }: printed \"$out\", not \"$want_out\""
}

expect 1 "qlm-fsb is not installed" fsb -s
expect 0 "finished to install qlm-fsb service" fsb -i
[ -f "$root/etc/systemd/system/qlm-fsb.service" ] || fail "-i wrote no unit"
[ "$(cat "$work/commands.log")" = "systemctl enable qlm-fsb
systemctl start qlm-fsb" ] || fail "-i ran: $(cat "$work/commands.log")"
grep -q '^init-type *= *1$' "$root/etc/quillmere/qlm_app.ini" || fail "-i recorded no systemd installation"
expect 0 "the current [space-balancer] value is: 85" fsb -s
expect 0 "the projected-percentage is set: 30" fsb -c 30
expect 0 "the current [space-balancer] value is: 30" fsb -s
expect 0 "qlm-fsb is installed already" fsb -i
echo "installed files and qlm-fsb -i, -s, -c on the installed root: ok"
