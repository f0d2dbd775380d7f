# Sourced by the window benchmarks: the Xvfb display, openbox and the one session bus they run
# in, in a private home, with the two yardstick programs built optimised (the bare gtkmm window
# with an Ayatana tray indicator, bare_window.cc, and map_time.c, which times a program's first
# viewable window and reads its memory afterwards).
#
#   bench_window_session BUILD_DIR_TO_CHECK "$0" "$@"
#
# The first call (outside the session) checks that BUILD_DIR_TO_CHECK (may be empty) is an
# optimised build, prepares the sandbox and runs the calling script again inside the session,
# then exits with its status. Inside the session the call starts openbox, waits for it and
# returns; the yardsticks are in $TOVIRA_BENCH_BIN.
bench_window_session() {
  local build=$1 script=$2
  shift 2
  if [ -n "${TOVIRA_BENCH_INNER:-}" ]; then
    openbox --sm-disable >/dev/null 2>&1 &
    bench_window_manager=$!
    trap 'kill $bench_window_manager 2>/dev/null || true' EXIT
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do sleep 0.05; done
    return 0
  fi
  local root type sandbox
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ -n "$build" ] && [ -f "$build/CMakeCache.txt" ]; then
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
    case $type in
      Release | RelWithDebInfo | MinSizeRel) ;;
      *) echo "warning: $build is a '${type:-no type}' build; measure an optimised one" >&2 ;;
    esac
  fi
  sandbox=$(mktemp -d /tmp/tovira-bench-XXXXXX)
  # The document portal's mount may still be going away: leave what cannot be removed yet.
  trap "rm -rf '$sandbox' 2>/dev/null || true" EXIT
  mkdir -p "$sandbox"/{bin,home,config,data,cache,state,runtime}
  chmod 700 "$sandbox/runtime"
  # The yardstick is built as a program of this kind would be: optimised, nothing else linked.
  # shellcheck disable=SC2046
  c++ -std=c++17 -O2 -o "$sandbox/bin/bare_window" "$root/bench/bare_window.cc" \
    $(pkg-config --cflags --libs gtkmm-3.0 ayatana-appindicator3-0.1)
  # shellcheck disable=SC2046
  cc -O2 -o "$sandbox/bin/map_time" "$root/bench/map_time.c" $(pkg-config --cflags --libs x11)
  export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/config XDG_DATA_HOME=$sandbox/data \
    XDG_CACHE_HOME=$sandbox/cache XDG_STATE_HOME=$sandbox/state XDG_RUNTIME_DIR=$sandbox/runtime
  export NO_AT_BRIDGE=1 GDK_BACKEND=x11 TOVIRA_BENCH_INNER=1 TOVIRA_BENCH_BIN=$sandbox/bin
  # The session's own services (portals, keyring) talk a lot on standard error.
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" "$script" "$@" \
    2>"$sandbox/session.log" || { cat "$sandbox/session.log" >&2; exit 1; }
  exit 0
}
