#!/usr/bin/env bash
# The node grid next to the bare window (bare_window.cc, the yardstick of the runner's start-up):
# both run interleaved on one Xvfb display with openbox and one session bus; for each, the time
# from exec until its window is viewable and the resident memory after a short settle. Then the
# grid window once more with --measure: applying a view model where one node's latency changed,
# the frame after it, and scrolling the grid on the frame clock, counting dropped frames.
#
#   bench/node_grid_startup.sh     # uses build/bench/node_grid_window (an optimised build)
#
# RUNS=n (default 7) runs of each, SETTLE_MS=n (default 3000) before memory is read,
# TOVIRA_BUILD_DIR to measure another build.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOVIRA_BUILD_DIR:-$root/build}
program=$build/bench/node_grid_window
runs=${RUNS:-7}
settle=${SETTLE_MS:-3000}
[ -x "$program" ] || { echo "no grid window at $program (build the node_grid_window target)" >&2; exit 1; }

if [ -z "${TOVIRA_BENCH_INNER:-}" ]; then
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  case $type in
    Release | RelWithDebInfo | MinSizeRel) ;;
    *) echo "warning: $build is a '${type:-no type}' build; measure an optimised one" >&2 ;;
  esac
  sandbox=$(mktemp -d /tmp/tovira-bench-XXXXXX)
  trap 'rm -rf "$sandbox" 2>/dev/null || true' EXIT
  mkdir -p "$sandbox"/{bin,home,config,data,cache,state,runtime}
  chmod 700 "$sandbox/runtime"
  # shellcheck disable=SC2046
  c++ -std=c++17 -O2 -o "$sandbox/bin/bare_window" "$root/bench/bare_window.cc" \
    $(pkg-config --cflags --libs gtkmm-3.0 ayatana-appindicator3-0.1)
  # shellcheck disable=SC2046
  cc -O2 -o "$sandbox/bin/map_time" "$root/bench/map_time.c" $(pkg-config --cflags --libs x11)
  export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_DATA_HOME=$sandbox/data \
    XDG_CACHE_HOME=$sandbox/cache XDG_STATE_HOME=$sandbox/state XDG_RUNTIME_DIR=$sandbox/runtime
  export NO_AT_BRIDGE=1 GDK_BACKEND=x11 TOVIRA_BENCH_INNER=1 TOVIRA_BENCH_BIN=$sandbox/bin
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" "$0" "$@" 2>"$sandbox/session.log" ||
    { cat "$sandbox/session.log" >&2; exit 1; }
  exit 0
fi

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null || true' EXIT
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do sleep 0.05; done

bin=$TOVIRA_BENCH_BIN
measure() { "$bin/map_time" "$1" "$settle" "$2" 2>/dev/null; }

# One unrecorded run of each first: both then start from a warm file cache.
measure bare "$bin/bare_window" >/dev/null
measure node-grid "$program" >/dev/null

bare_ms=() bare_rss=() grid_ms=() grid_rss=()
for run in $(seq 1 "$runs"); do
  if [ $((run % 2)) -eq 1 ]; then order="bare grid"; else order="grid bare"; fi
  for which in $order; do
    if [ "$which" = bare ]; then
      read -r ms rss _ < <(measure bare "$bin/bare_window")
      bare_ms+=("$ms") bare_rss+=("$rss")
    else
      read -r ms rss _ < <(measure node-grid "$program")
      grid_ms+=("$ms") grid_rss+=("$rss")
    fi
    printf 'run %2d %-4s: mapped %7.1f ms, resident %6d KiB\n' "$run" "$which" "$ms" "$rss"
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
bm=$(median "${bare_ms[@]}") br=$(median "${bare_rss[@]}")
gm=$(median "${grid_ms[@]}") gr=$(median "${grid_rss[@]}")
echo
echo "median of $runs runs each (memory after ${settle} ms):"
awk -v bm="$bm" -v br="$br" -v gm="$gm" -v gr="$gr" 'BEGIN {
  printf "  bare window:          mapped %7.1f ms, resident %6.1f MiB\n", bm, br / 1024
  printf "  500-node grid window: mapped %7.1f ms, resident %6.1f MiB\n", gm, gr / 1024
  printf "  grid / bare: time %.2fx (goal at most 1.3x), resident %+.1f MiB (goal at most +20 MiB)\n", gm / bm, (gr - br) / 1024
}'
echo
"$program" --measure
