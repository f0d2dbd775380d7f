#!/usr/bin/env bash
# Times the road of one connect with the controller's road test (tests/client/shell): the time
# from the connect request to the first request served through the node (online, and offline
# from the verified offline copy, whose connect measures the node first), and from start-up to
# the node list with everything cached. Each figure is the median of the runs (default 10);
# every run is a full road: the service stand-in, the privileged service and core, and a second
# core playing the node, behind a veth pair when run as root (on loopback otherwise, where the
# offline connect is skipped).
#
#   bench/connect_road.sh [runs]
#
# Measure an optimised build ($TOVIRA_BUILD_DIR or build/, RelWithDebInfo by scripts/setup).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-10}
report=$(mktemp /tmp/tovira-road-XXXXXX)
log=$(mktemp /tmp/tovira-road-log-XXXXXX)
trap 'rm -f "$report" "$log"' EXIT

if ! TOVIRA_ROAD_REPORT=$report "$root/scripts/test" \
  -R '^ShellRoad\.(SignIn|WithTheServiceUnreachable)' --repeat until-fail:"$runs" -j1 >"$log" 2>&1; then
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
  printf '%-36s median %5s ms over %d runs\n' "$figure" "$(median <<<"$values")" \
    "$(wc -l <<<"$values")"
done
if [ "$found" -eq 0 ]; then
  grep -h "Skipped\|skipped\|not built" "$log" | head -5 >&2 || true
  echo "connect_road: no figures (the road test skipped; see above)" >&2
  exit 1
fi
