#!/usr/bin/env bash
# Builds and runs the computer-use benchmark on a desktop of its own: Xvfb 1920x1080, a private D-Bus
# session (for the accessibility bus), xcompmgr, and the fixture window with 2,000 rows.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
cmake --build "$build_dir" --target nivora_computer_bench nivora-ui-fixture

work=$(mktemp -d "${TMPDIR:-/tmp}/nivora-computer-bench.XXXXXX")
mkdir -m 0700 "$work/runtime"
pids=()
bus_group=""
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  # The session bus leads its own group, with the accessibility bus it started.
  [[ -n $bus_group ]] && kill -- "-$bus_group" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
read -r -t 15 display <"$work/display"
export DISPLAY=:$display XDG_RUNTIME_DIR=$work/runtime
unset WAYLAND_DISPLAY AT_SPI_BUS_ADDRESS NO_AT_BRIDGE
setsid dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>/dev/null &
bus_group=$!
for _ in $(seq 100); do [[ -s $work/bus ]] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
xcompmgr >/dev/null 2>&1 &
pids+=($!)

mkfifo "$work/fixture-in"
"$build_dir/nivora-ui-fixture" --many 2000 <"$work/fixture-in" >"$work/fixture-out" 2>/dev/null &
pids+=($!)
exec 4>"$work/fixture-in"
for _ in $(seq 300); do grep -q '"ready"' "$work/fixture-out" 2>/dev/null && break; sleep 0.1; done
window=$(sed -n 's/.*"window_id":\([0-9]*\).*/\1/p' "$work/fixture-out" | head -1)
[[ -n $window ]] || { echo "the fixture did not start" >&2; exit 1; }

"$build_dir/src/computer/nivora_computer_bench" "$work" "$window"
