#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own:
#   - the signature verifies (osslsigncode, against the certificate it was signed with);
#   - a silent install of a previous build registers and starts the service,
#     puts every file in place, and `ovrinctl.exe state` answers from it;
#   - the installer over it upgrades in place: the service is stopped, the
#     files replaced, the service started again, the user's state kept;
#   - the silent uninstall removes the service, the files, the shortcut and
#     the uninstall entry.
# Usage: tests/package/windows-test.sh INSTALLER STAGE
#   STAGE is the folder scripts/package-windows packed (build-windows-release/installer).
set -euo pipefail
installer=$(realpath "$1")
stage=$(realpath "$2")
fail() {
  echo "windows-test: FAIL: $*" >&2
  exit 1
}
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/ovrin-wine.XXXXXX)
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  [ -n "${OVRIN_KEEP:-}" ] || rm -rf "$WINEPREFIX" "$prev_dir"
}
prev_dir=$(mktemp -d)
trap cleanup EXIT
w() { # a Windows program's output without carriage returns, and its exit status
  local out status=0
  out=$("$wine" "$@" 2>/dev/null) || status=$?
  printf '%s\n' "${out//$'\r'/}"
  return $status
}

cert=$stage/test-cert.pem
[ -f "${OVRIN_SIGN_CERT:-}" ] && cert=$OVRIN_SIGN_CERT
osslsigncode verify -CAfile "$cert" -in "$installer" >"$prev_dir/verify.log" 2>&1 ||
  { cat "$prev_dir/verify.log"; fail "the installer's signature does not verify"; }
grep -q "Signature verification: ok" "$prev_dir/verify.log" || fail "signature: $(cat "$prev_dir/verify.log")"

# The previous build: the same programs under an older version, with a
# licence text of its own so that its replacement shows.
prev=$prev_dir/previous-setup.exe
cp -r "$stage/files" "$prev_dir/files"
echo "the previous build" >>"$prev_dir/files/licences.txt"
makensis -V1 -DVERSION=1.0.3 -DOUTFILE="$prev" -DFILES="$prev_dir/files" -DTEST=1 \
  "$(dirname "$0")/../../packaging/windows/ovrin.nsi" >/dev/null

w wineboot -i >/dev/null
pf="$WINEPREFIX/drive_c/Program Files/OVRIN VPN"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OVRIN VPN'
eventually() { # retries a check for a few seconds: Wine's service manager and
  # registry settle after the installer has ended
  for _ in $(seq 25); do "$@" && return 0; sleep 0.2; done
  return 1
}
is_running() { w sc query ZizerOVU | grep -q RUNNING; }
running() { eventually is_running; }
version_is() { w reg query "$key" /v DisplayVersion | grep -qF "$1"; }
state() { # the service's answer through the installed ovrinctl
  local out
  for _ in $(seq 50); do
    out=$(w "C:\\Program Files\\OVRIN VPN\\ovrinctl.exe" state || true)
    if echo "$out" | grep -q '"status":"disconnected"'; then echo "$out"; return 0; fi
    sleep 0.2
  done
  echo "$out"
  return 1
}

echo "windows-test: silent install of the previous build"
w "$prev" /S || fail "the install failed ($?)"
running || fail "the service does not run after the install"
for f in "OVRIN VPN.exe" ovrin-service.exe ovrinctl.exe wintun.dll WebView2Loader.dll licences.txt uninstall.exe; do
  [ -f "$pf/$f" ] || fail "$f is not installed"
done
lnk="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/OVRIN VPN.lnk"
[ -f "$lnk" ] || fail "no Start-menu shortcut"
eventually version_is 1.0.3 || fail "no uninstall entry for 1.0.3"
w reg query 'HKLM\System\CurrentControlSet\Services\ZizerOVU' | grep -q 'ovrin-service.exe' ||
  fail "the service is not registered with the installed program"
first=$(state) || fail "ovrinctl.exe state got no answer: $first"
echo "windows-test: state: $first"

# The user's own state, which an upgrade must not touch.
appdata=$(w cmd /c echo %LOCALAPPDATA%)
appdata_unix=$("$wine" winepath -u "$appdata" 2>/dev/null)
mkdir -p "$appdata_unix/OVRIN VPN"
echo '{"kept":true}' >"$appdata_unix/OVRIN VPN/state.json"
cmp -s "$pf/licences.txt" "$prev_dir/files/licences.txt" || fail "the previous build's files are not in place"

echo "windows-test: silent upgrade to $(basename "$installer")"
w "$installer" /S
running || fail "the service does not run after the upgrade"
eventually version_is "$(sed -n 's/^project(ovrin VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")" ||
  fail "the uninstall entry was not updated"
cmp -s "$pf/licences.txt" "$stage/files/licences.txt" || fail "the upgrade did not replace the files"
[ "$(cat "$appdata_unix/OVRIN VPN/state.json")" = '{"kept":true}' ] || fail "the upgrade changed the user's state"
second=$(state) || fail "ovrinctl.exe state got no answer after the upgrade: $second"
run1=$(echo "$first" | sed -n 's/.*"run":"\([^"]*\)".*/\1/p')
run2=$(echo "$second" | sed -n 's/.*"run":"\([^"]*\)".*/\1/p')
[ "$run1" != "$run2" ] || fail "the service was not restarted by the upgrade (same run $run1)"

echo "windows-test: silent uninstall"
# The uninstaller copies itself away and returns at once; wait for its work.
w "C:\\Program Files\\OVRIN VPN\\uninstall.exe" /S
for _ in $(seq 100); do [ -d "$pf" ] || break; sleep 0.2; done
[ ! -d "$pf" ] || fail "files left: $(ls "$pf")"
if w sc query ZizerOVU | grep -q SERVICE_NAME; then fail "the service is still registered"; fi
if w reg query "$key" >/dev/null 2>&1; then fail "the uninstall entry is left"; fi
[ ! -f "$lnk" ] || fail "the shortcut is left"
echo "windows-test: ok"
