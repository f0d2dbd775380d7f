#!/bin/bash
# The traffic soak (build/bench/traffic_soak) in the same private session as scripts/test: a
# D-Bus session with an unlocked keyring (so the usage outbox is the real one), and HOME and the
# XDG folders in a temporary folder. Nothing is built; the plot and the samples go to OUTPUT.
#
#   bench/traffic_soak.sh [seconds (3600)] [output folder (build/traffic-soak)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVIRA_BUILD_DIR:-$root/build}
seconds=${1:-3600}
output=$(realpath -m "${2:-$build/traffic-soak}")
program=$build/bench/traffic_soak
[ -x "$program" ] || { echo "traffic_soak: $program is not built" >&2; exit 2; }
mkdir -p "$output"
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox"/{home,config,data,cache,state,runtime}
chmod 700 "$sandbox/runtime"
export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_DATA_HOME=$sandbox/data \
  XDG_CACHE_HOME=$sandbox/cache XDG_STATE_HOME=$sandbox/state XDG_RUNTIME_DIR=$sandbox/runtime
export LC_ALL=C.UTF-8
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# The keyring reads its unlock password as one line: an empty line makes an unlocked keyring.
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf "\\n" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  exec "$0" --seconds "$1" --warmup "$(( $1 < 1200 ? $1 / 4 : 600 ))" \
    --plot "$2/traffic-soak.png" --csv "$2/traffic-soak.csv"
' "$program" "$seconds" "$output" </dev/null
