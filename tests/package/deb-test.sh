#!/usr/bin/env bash
# Installs the Debian package as a user would (apt-get install ./….deb) into a
# throw-away copy of this machine's root: an overlay over / whose changes go to
# a tmpfs, in a mount namespace of its own, so nothing here is changed. Then:
#   - the files are where the package says, the unit is enabled;
#   - ovrin-service, started with the installed unit's command line as systemd
#     starts it, answers `ovrinctl state`;
#   - the desktop program starts under Xvfb, and the release build ignores
#     -automation and WebKit's inspector variables: no port opens (a development
#     build given the same opens one, so the check can see it);
#   - apt-get purge leaves no file of ours (the package's own list, the unit's
#     links, the service's run-time folder): the overlay's record of changes
#     holds nothing of ours afterwards.
# Usage: tests/package/deb-test.sh PACKAGE.deb OVRINCTL DEV-PROGRAM [ARTEFACTS]
# Needs root (mount namespaces, overlayfs, chroot, network namespaces).
set -euo pipefail
deb=$(realpath "$1")
ctl=$(realpath "$2")
dev=$(realpath "$3")
art=${4:-$(dirname "$deb")/deb-test}
mkdir -p "$art"
art=$(realpath "$art")
if [ "$(id -u)" -ne 0 ]; then
  echo "deb-test: needs root" >&2
  exit 1
fi
if [ "${OVRIN_DEB_INNER:-}" != 1 ]; then
  exec env OVRIN_DEB_INNER=1 unshare --mount --propagation private "$0" "$deb" "$ctl" "$dev" "$art"
fi

fail() {
  echo "deb-test: FAIL: $*" >&2
  exit 1
}
w=$(mktemp -d /tmp/ovrin-deb.XXXXXX)
mount -t tmpfs -o size=3g tmpfs "$w"
mkdir -p "$w/upper" "$w/work" "$w/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$w/upper,workdir=$w/work" "$w/root"
r=$w/root
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount --rbind /sys "$r/sys"
mount -t tmpfs tmpfs "$r/run"
mount -t tmpfs tmpfs "$r/tmp"
mkdir -p "$r/opt/t"
cp "$deb" "$ctl" "$r/opt/t/"
cp "$dev" "$r/opt/t/dev-program"
in_root() { chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
# What changes the package makes must be ours alone: the overlay's record before.
before=$(cd "$w/upper" && find . | sort)

echo "deb-test: apt-get install ./$(basename "$deb")"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "/opt/t/$(basename "$deb")" >"$art/install.log" 2>&1 || { cat "$art/install.log"; fail "install"; }
in_root dpkg -L ovrin-vpn >"$art/files.txt"
for f in /usr/sbin/ovrin-service "/usr/lib/ovrin-vpn/OVRIN VPN" /usr/bin/ovrin-vpn \
  /lib/systemd/system/ZizerOVU.service /usr/share/applications/app.ovrin.vpn.desktop \
  /usr/share/metainfo/app.ovrin.vpn.metainfo.xml /usr/share/icons/hicolor/128x128/apps/app.ovrin.vpn.png \
  /usr/share/icons/hicolor/scalable/apps/app.ovrin.vpn.svg /usr/share/doc/ovrin-vpn/copyright \
  /usr/share/doc/ovrin-vpn/changelog.gz /usr/share/man/man8/ovrin-service.8.gz /usr/share/man/man1/ovrin-vpn.1.gz; do
  grep -qxF "$f" "$art/files.txt" || fail "the package does not list $f"
  [ -e "$r$f" ] || fail "$f is not installed"
done
[ "$(readlink -f "$r/usr/bin/ovrin-vpn")" = "$r/usr/lib/ovrin-vpn/OVRIN VPN" ] || fail "ovrin-vpn does not lead to the program"
[ -L "$r/etc/systemd/system/multi-user.target.wants/ZizerOVU.service" ] || fail "the unit is not enabled"
in_root appstreamcli validate --no-net /usr/share/metainfo/app.ovrin.vpn.metainfo.xml >"$art/appstream.log" 2>&1 ||
  { cat "$art/appstream.log"; fail "AppStream metadata"; }

# The service as systemd starts it: the unit's command line, with systemd's
# invocation id and PID 1 as its parent (a PID namespace whose first process
# is a shell), in a network namespace of its own.
exec_start=$(sed -n 's/^ExecStart=//p' "$r/lib/systemd/system/ZizerOVU.service")
cmdline=$(eval "printf '%s\n' $exec_start")
[ "$cmdline" = /usr/sbin/ovrin-service ] || fail "ExecStart is $exec_start"
echo "deb-test: $cmdline as the unit starts it, then ovrinctl state"
chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin HOME=/root INVOCATION_ID=0123456789abcdef \
  unshare --pid --fork --net --mount-proc /bin/sh -c '
    ip link set lo up
    "$0" 2>/tmp/service.log &
    for i in $(seq 100); do [ -S /run/ZizerOVU/pipe ] && break; sleep 0.1; done
    /opt/t/ovrinctl state
    status=$?
    kill -TERM $! && wait $!
    exit $status' "$cmdline" >"$art/state.json" 2>"$art/state.err" ||
  { cat "$art/state.err"; fail "ovrinctl state did not get an answer from the installed service"; }
grep -q '"status":"disconnected"' "$art/state.json" || fail "state: $(cat "$art/state.json")"
echo "deb-test: state answered: $(cat "$art/state.json")"

# The desktop program under Xvfb, given WebDriver's switch and WebKit's
# inspector variables; then the development build with the same, which must
# open the inspector port.
desk() { # program inspector-port http-inspector-port name display; prints the ports listening
  local program=$1 p1=$2 p2=$3 name=$4 display=$5
  # A PID namespace of its own: everything it started ends with its shell.
  chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin HOME=/tmp/home-$name XDG_RUNTIME_DIR=/tmp/rt-$name \
    WEBKIT_INSPECTOR_SERVER=127.0.0.1:$p1 WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:$p2 \
    unshare --net --pid --fork --mount-proc /bin/sh -c '
      ip link set lo up
      mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR"
      Xvfb :$2 -nolisten tcp >/dev/null 2>&1 &
      for i in $(seq 50); do [ -S /tmp/.X11-unix/X$2 ] && break; sleep 0.1; done
      export DISPLAY=:$2
      dbus-run-session -- "$0" -automation >/tmp/desk-$1.log 2>&1 &
      desk=$!
      shown=
      for i in $(seq 300); do
        if xwininfo -root -tree 2>/dev/null | grep -q "\"OVRIN VPN\""; then shown=1; break; fi
        sleep 0.1
      done
      [ -n "$shown" ] || { echo "no window"; cat /tmp/desk-$1.log; exit 1; }
      sleep 3
      kill -0 $desk 2>/dev/null || { echo "the program ended"; cat /tmp/desk-$1.log; exit 1; }
      ss -Hltn | awk "{print \$4}"' "$program" "$name" "$display"
}
echo "deb-test: the installed desktop program under Xvfb"
ports=$(desk /usr/bin/ovrin-vpn 39211 39212 release 7) || fail "desktop program: $ports"
if echo "$ports" | grep -qE ':3921[12]$'; then fail "the release program opened the inspector: $ports"; fi
ports=$(desk /opt/t/dev-program 39211 39212 dev 8) || fail "development program: $ports"
echo "$ports" | grep -qE ':3921[12]$' || fail "the development program opened no inspector port, so the check sees nothing: $ports"
echo "deb-test: the release program opened no inspector port; the development one did"

echo "deb-test: apt-get purge ovrin-vpn"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ovrin-vpn >"$art/purge.log" 2>&1 ||
  { cat "$art/purge.log"; fail "purge"; }
left=
while IFS= read -r f; do
  # Directories the package shares with others stay; its own files and its
  # own folders go.
  if { [ -e "$r$f" ] || [ -L "$r$f" ]; } && { [ ! -d "$r$f" ] || [[ "$f" == */ovrin-vpn ]]; }; then
    left+="$f"$'\n'
  fi
done <"$art/files.txt"
[ -z "$left" ] || fail "purge left: $left"
for f in /etc/systemd/system/multi-user.target.wants/ZizerOVU.service /etc/systemd/system/ZizerOVU.service /run/ZizerOVU; do
  [ ! -e "$r$f" ] && [ ! -L "$r$f" ] || fail "purge left $f"
done
after=$(cd "$w/upper" && find . | sort)
ours=$(comm -13 <(echo "$before") <(echo "$after") | grep -iE 'ovrin|zizerovu' | grep -v '^./opt/t' || true)
[ -z "$ours" ] || fail "purge left: $ours"
echo "deb-test: ok"
