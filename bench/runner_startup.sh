#!/usr/bin/env bash
# Start-up cost of the desktop runner under Xvfb with a light window manager: the time from
# exec to the first frame (the main window is mapped only once the application has drawn its
# first frame) and the resident memory after 10 s idle. Median of 10 runs (RUNS=n to change).
#
#   bench/runner_startup.sh            # builds nothing; uses build/bundle/tovira
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${TOVIRA_PROGRAM:-$root/build/bundle/tovira}
runs=${RUNS:-10}
idle=${IDLE_SECONDS:-10}
[ -x "$program" ] || { echo "no runner at $program (run scripts/setup first)" >&2; exit 1; }

if [ -z "${TOVIRA_BENCH_INNER:-}" ]; then
  sandbox=$(mktemp -d /tmp/tovira-bench-XXXXXX)
  # The document portal's mount may still be going away: leave what cannot be removed yet.
  trap 'rm -rf "$sandbox" 2>/dev/null || true' EXIT
  mkdir -p "$sandbox"/{home,config,data,cache,state,runtime}
  chmod 700 "$sandbox/runtime"
  export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_DATA_HOME=$sandbox/data \
    XDG_CACHE_HOME=$sandbox/cache XDG_STATE_HOME=$sandbox/state XDG_RUNTIME_DIR=$sandbox/runtime
  export NO_AT_BRIDGE=1 GDK_BACKEND=x11 TOVIRA_BENCH_INNER=1
  # The session's own services (portals, keyring) talk a lot on standard error.
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" "$0" "$@" 2>"$sandbox/session.log" ||
    { cat "$sandbox/session.log" >&2; exit 1; }
  exit 0
fi

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null || true' EXIT
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do sleep 0.05; done

now_ms() { date +%s%3N; }
viewable() { xwininfo -name TOVIRA 2>/dev/null | grep -q 'Map State: IsViewable'; }

frames=() rss=()
for run in $(seq 1 "$runs"); do
  start=$(now_ms)
  "$program" >/dev/null 2>&1 &
  pid=$!
  until viewable; do
    kill -0 "$pid" 2>/dev/null || { echo "the runner ended before its first frame" >&2; exit 1; }
  done
  frame=$(( $(now_ms) - start ))
  sleep "$idle"
  kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # The next run must not find this one on the bus or the screen.
  while viewable; do sleep 0.05; done
  frames+=("$frame") rss+=("$kb")
  printf 'run %2d: first frame %5d ms, resident %6d KiB\n' "$run" "$frame" "$kb"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
echo "median of $runs runs: first frame $(median "${frames[@]}") ms, resident memory after ${idle} s idle $(median "${rss[@]}") KiB"
