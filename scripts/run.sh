#!/usr/bin/env bash
# Sets everything up and starts the application. With no device attached it
# starts the bundled device simulator and points the application at it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
BIN="${KIV_BUILD_DIR:-build}/bin"

args=("$@")
sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true; }
trap cleanup EXIT

device_attached=false
for f in /sys/class/tty/ttyACM*/device/../idVendor; do
  [ -e "$f" ] && grep -qi 303a "$f" && device_attached=true
done

if ! $device_attached && [ -x "$BIN/kiv-device-sim" ]; then
  sim_dir="$(mktemp -d)"
  echo "No device attached: starting the device simulator (store: $sim_dir/store)"
  "$BIN/kiv-device-sim" --link "$sim_dir/kiv-reader" --store "$sim_dir/store" &
  sim_pid=$!
  for _ in $(seq 50); do [ -e "$sim_dir/kiv-reader" ] && break; sleep 0.1; done
  args=(--port "$sim_dir/kiv-reader" "${args[@]}")
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: running under Xvfb"
  exec xvfb-run -a "$BIN/kiv-uploader" "${args[@]}"
fi
"$BIN/kiv-uploader" "${args[@]}"
