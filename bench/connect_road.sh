#!/usr/bin/env bash
# Times the road of one connect with the controller's road test (tests/client/shell): the time
# from the connect request to the first request served through the node (online, and offline
# from the verified offline copy, whose connect measures the node first), and from start-up to
# the node list with everything cached. Each figure is the median of the runs (default 10);
# every run is a full road: the service stand-in, the privileged service and core, and a second
# core playing the node, behind a veth pair when run as root (on loopback otherwise, where the
# offline connect is skipped).
#
# Each connect time is also split into the two fixed pauses every start of the service takes
# (the 150 ms clean-up pause after stale services are signalled and the 200 ms before the first
# readiness test) and the rest, which is what the program's own work and its waits cost.
#
#   bench/connect_road.sh [runs]
#
# Runs the test of the existing build ($TOVIRA_BUILD_DIR or build/; nothing is built, so build
# it first, optimised: RelWithDebInfo by scripts/setup) in the same private session as
# scripts/test: a D-Bus session with an unlocked keyring, Xvfb, and HOME and the XDG folders in
# a temporary folder.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOVIRA_BUILD_DIR:-$root/build}
runs=${1:-10}
# The fixed pauses of one service start (client-linux/src/runtime: the supervisor's clean-up
# pause and the runtime controller's wait before its first readiness test).
cleanup_pause_ms=150
readiness_pause_ms=200
[ -f "$build/CTestTestfile.cmake" ] || { echo "connect_road: no build at $build (run scripts/setup)" >&2; exit 1; }
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
case $type in
  Release | RelWithDebInfo | MinSizeRel) ;;
  *) echo "warning: $build is a '${type:-no type}' build; measure an optimised one" >&2 ;;
esac
sandbox=$(mktemp -d /tmp/tovira-road-XXXXXX)
report=$sandbox/report
log=$sandbox/log
trap 'rm -rf "$sandbox" 2>/dev/null || true' EXIT
mkdir -p "$sandbox"/{home,config,data,cache,state,runtime}
chmod 700 "$sandbox/runtime"

if ! (
  export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_DATA_HOME=$sandbox/data \
    XDG_CACHE_HOME=$sandbox/cache XDG_STATE_HOME=$sandbox/state XDG_RUNTIME_DIR=$sandbox/runtime
  export GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 LC_ALL=C.UTF-8 TOVIRA_ROAD_REPORT=$report
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  dbus-run-session -- bash -c '
    set -euo pipefail
    eval "$(printf "\\n" | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    xvfb-run -a -s "-screen 0 1280x900x24" ctest --test-dir "$0" --output-on-failure \
      --timeout 300 -R "^ShellRoad\.(SignIn|WithTheServiceUnreachable)" \
      --repeat until-fail:"$1" -j1
  ' "$build" "$runs" </dev/null
) >"$log" 2>&1; then
  cat "$log" >&2
  echo "connect_road: the road test failed" >&2
  exit 1
fi

median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1;
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%d\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

found=0
for figure in connect_to_first_request_ms offline_connect_to_first_request_ms \
  startup_to_node_list_warm_ms; do
  values=$(awk -v f="$figure" '$1 == f { print $2 }' "$report")
  [ -n "$values" ] || continue
  found=1
  middle=$(median <<<"$values")
  printf '%-36s median %5s ms over %d runs, lowest %s, highest %s' "$figure" "$middle" \
    "$(wc -l <<<"$values")" "$(sort -n <<<"$values" | head -n1)" "$(sort -n <<<"$values" | tail -n1)"
  case $figure in
    *connect_to_first_request_ms)
      pauses=$((cleanup_pause_ms + readiness_pause_ms))
      printf ': fixed pauses %d ms (clean-up %d, first readiness test %d), the rest %d ms' \
        "$pauses" "$cleanup_pause_ms" "$readiness_pause_ms" "$((middle - pauses))"
      ;;
  esac
  printf '\n'
done
if [ "$found" -eq 0 ]; then
  grep -h "Skipped\|skipped\|not built" "$log" | head -5 >&2 || true
  echo "connect_road: no figures (the road test skipped; see above)" >&2
  exit 1
fi
