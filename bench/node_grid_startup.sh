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

# shellcheck source=bench/window_session.sh
source "$root/bench/window_session.sh"
bench_window_session "$build" "$0" "$@"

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
