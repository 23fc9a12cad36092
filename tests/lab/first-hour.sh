#!/usr/bin/env bash
# A new user's first hour in a lab of its own: the lab with its REALITY
# servers comes up, tests/lab/first-hour.mjs runs in its client namespace, and
# the lab goes again at the end, on failure and on Ctrl-C.
#
#   tests/lab/first-hour.sh BUILD_DIR OUT_DIR [--stay]
#
# scripts/run runs it after installing and building; CTest as
# lab_first_hour.Story (OVRIN_NO_DISPLAY=1: always under Xvfb).
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=$2
shift 2
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.png
start=${OVRIN_RUN_START:-$(date +%s%N)}
say() { printf '\n[%6.1f s] == %s\n' "$(( ($(date +%s%N) - start) / 1000000 ))e-3" "$*"; }

lab=$(mktemp -d /tmp/ovrin-lab.XXXXXX)
cleanup() {
  trap - EXIT INT TERM
  set +e
  say "tearing the lab down"
  "$here/lab.sh" down "$lab"
  rm -rf "$lab"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "bringing the lab up in $lab"
# The client's uplink gets a user's delay, so the latencies shown mean something.
LAB_SHAPE=1 LAB_OWNER=$$ "$here/lab.sh" up "$lab"
"$here/shape.sh" set "$lab/shape" rtt=40 rate=400
"$here/lab.sh" reality "$lab" "$build/tools/reality-server/reality-server"
# shellcheck disable=SC1091
. "$lab/lab.env"
echo "client $LAB_CLIENT, router $LAB_NET, server $LAB_SERVER: wireguard-go $LAB_ENDPOINT," \
  "REALITY $LAB_REALITY_RAW (raw+Vision) and $LAB_REALITY_XHTTP (XHTTP)"

say "the first hour of a new user (screenshots in $out)"
status=0
OVRIN_RUN_START=$start ip netns exec "$LAB_CLIENT" node "$here/first-hour.mjs" --lab "$lab" \
  --build "$build" --out "$out" "$@" || status=$?
exit "$status"
