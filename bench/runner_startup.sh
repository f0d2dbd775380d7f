#!/usr/bin/env bash
# Start-up cost of the desktop runner next to the least a program of its kind does: a bare
# gtkmm window with an Ayatana tray indicator (bare_window.cc, built here). Both run
# interleaved on one Xvfb display with openbox and one shared session bus, as on a desktop;
# for each: the time from exec until its window is viewable, the processor time it had used by
# then (which other programs' load does not stretch), and the resident (and proportional) memory
# after a short settle. Prints the medians and the runner's ratios.
#
#   bench/runner_startup.sh     # uses build/bundle/tovira (build it RelWithDebInfo or Release)
#
# RUNS=n (default 7) runs of each, SETTLE_MS=n (default 3000) before memory is read,
# TOVIRA_BUILD_DIR or TOVIRA_PROGRAM to measure another build. Needs only what scripts/setup
# installs: a C and C++ compiler, pkg-config with gtkmm 3, Ayatana AppIndicator and Xlib, Xvfb,
# openbox, dbus and x11-utils.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOVIRA_BUILD_DIR:-$root/build}
program=${TOVIRA_PROGRAM:-$build/bundle/tovira}
runs=${RUNS:-7}
settle=${SETTLE_MS:-3000}
[ -x "$program" ] || { echo "no runner at $program (run scripts/setup first)" >&2; exit 1; }

# shellcheck source=bench/window_session.sh
source "$root/bench/window_session.sh"
# A program named by TOVIRA_PROGRAM may come from anywhere: its build type is not checked.
checked_build=$build
[ -z "${TOVIRA_PROGRAM:-}" ] || checked_build=
bench_window_session "$checked_build" "$0" "$@"

bin=$TOVIRA_BENCH_BIN
measure() { # title program -> "ms rss pss cpu_ms"
  "$bin/map_time" "$1" "$settle" "$2" 2>/dev/null
}

# One unrecorded run of each first: both then start from a warm file cache.
measure bare "$bin/bare_window" >/dev/null
measure TOVIRA "$program" >/dev/null

bare_ms=() bare_rss=() bare_pss=() bare_cpu=() run_ms=() run_rss=() run_pss=() run_cpu=()
for run in $(seq 1 "$runs"); do
  # Alternate which goes first, so neither always follows the other.
  if [ $((run % 2)) -eq 1 ]; then order="bare runner"; else order="runner bare"; fi
  for which in $order; do
    if [ "$which" = bare ]; then
      read -r ms rss pss cpu < <(measure bare "$bin/bare_window")
      bare_ms+=("$ms") bare_rss+=("$rss") bare_pss+=("$pss") bare_cpu+=("$cpu")
    else
      read -r ms rss pss cpu < <(measure TOVIRA "$program")
      run_ms+=("$ms") run_rss+=("$rss") run_pss+=("$pss") run_cpu+=("$cpu")
    fi
    printf 'run %2d %-6s: mapped %7.1f ms, resident %6d KiB, proportional %6d KiB, processor %6.1f ms\n' \
      "$run" "$which" "$ms" "$rss" "$pss" "$cpu"
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
bm=$(median "${bare_ms[@]}") br=$(median "${bare_rss[@]}") bp=$(median "${bare_pss[@]}")
rm=$(median "${run_ms[@]}") rr=$(median "${run_rss[@]}") rp=$(median "${run_pss[@]}")
bc=$(median "${bare_cpu[@]}") rc=$(median "${run_cpu[@]}")
echo
echo "median of $runs runs each (memory after ${settle} ms):"
awk -v bm="$bm" -v br="$br" -v bp="$bp" -v rm="$rm" -v rr="$rr" -v rp="$rp" -v bc="$bc" -v rc="$rc" 'BEGIN {
  printf "  bare window: mapped %7.1f ms, resident %6.1f MiB, proportional %6.1f MiB, processor %6.1f ms\n", bm, br / 1024, bp / 1024, bc
  printf "  tovira:      mapped %7.1f ms, resident %6.1f MiB, proportional %6.1f MiB, processor %6.1f ms\n", rm, rr / 1024, rp / 1024, rc
  printf "  tovira / bare: time %.2fx (goal at most 1.15x), processor time to map %.2fx, resident %+.1f MiB (goal at most +10 MiB)\n", rm / bm, rc / bc, (rr - br) / 1024
}'
