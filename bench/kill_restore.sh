#!/usr/bin/env bash
# Times how long the user's proxy settings stay taken over after the program a person starts is
# killed (SIGKILL) while connected: the end-to-end test starts the development bundle as a guest
# against the service stand-in and a local node core, connects from the window, kills the
# program at a random moment in the first two seconds of the connection, and polls the desktop's
# settings file each millisecond until the watchdog has written the user's own manual proxy
# back. Prints the median and the worst time over the runs (default 20).
#
#   bench/kill_restore.sh [runs]
#
# Runs the test program of the existing build ($TOVIRA_BUILD_DIR or build/; nothing is built,
# so build it first, optimised: RelWithDebInfo by scripts/setup). The test makes its own private
# desktop (X server, session bus, keyring, accessibility bus); HOME and the XDG folders are in
# a temporary folder.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOVIRA_BUILD_DIR:-$root/build}
runs=${1:-20}
program=$build/tests/e2e_overview_connect_test
[ -x "$program" ] || { echo "kill_restore: no $program (build it first)" >&2; exit 1; }
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
case $type in
  Release | RelWithDebInfo | MinSizeRel) ;;
  *) echo "warning: $build is a '${type:-no type}' build; measure an optimised one" >&2 ;;
esac
sandbox=$(mktemp -d /tmp/tovira-kill-XXXXXX)
log=$sandbox/log
trap 'rm -rf "$sandbox" 2>/dev/null || true' EXIT
mkdir -p "$sandbox"/{home,config,data,cache,state,runtime}
chmod 700 "$sandbox/runtime"

if ! (
  export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_DATA_HOME=$sandbox/data \
    XDG_CACHE_HOME=$sandbox/cache XDG_STATE_HOME=$sandbox/state XDG_RUNTIME_DIR=$sandbox/runtime
  export GSETTINGS_BACKEND=keyfile LC_ALL=C.UTF-8 TOVIRA_KILL_RUNS=$runs
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  "$program" --gtest_filter='KilledWhileConnected.*' </dev/null
) >"$log" 2>&1; then
  cat "$log" >&2
  echo "kill_restore: the test failed" >&2
  exit 1
fi

values=$(awk '$1 == "kill-to-restore-ms" { print $2 }' "$log" | sort -n)
[ -n "$values" ] || { cat "$log" >&2; echo "kill_restore: no figures" >&2; exit 1; }
count=$(wc -l <<<"$values")
median=$(awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2];
  else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }' <<<"$values")
printf 'kill to restore: median %.1f ms, worst %.1f ms, best %.1f ms over %d runs\n' \
  "$median" "$(tail -n1 <<<"$values")" "$(head -n1 <<<"$values")" "$count"
