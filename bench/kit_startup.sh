#!/usr/bin/env bash
# Start-up cost of the UI kit next to the bare window: kit_window (the root overlay, the
# navigation and page bars and a card set in a window of the runner's size) measured by
# runner_startup.sh in one Xvfb run, interleaved with the bare gtkmm window. The lines labelled
# "tovira" are the kit window; the ratio's goals printed there are the runner's.
#
#   bench/kit_startup.sh     # build first: cmake --build build --target kit_window
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOVIRA_BUILD_DIR:-$root/build}
[ -x "$build/bench/kit_window" ] || { echo "no kit window at $build/bench/kit_window" >&2; exit 1; }
TOVIRA_PROGRAM=$build/bench/kit_window exec "$root/bench/runner_startup.sh" "$@"
