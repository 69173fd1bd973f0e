#!/usr/bin/env bash
# Builds Talvorin against the local stand-in of the generation service, starts
# the service, runs the program, and stops the service when the program ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

port=${TALVORIN_DEV_PORT:-47860}
build=build-run
data=${TALVORIN_DEV_DATA:-$HOME/.local/share/talvorin-devservice}
cmake --preset run -B "$build" -DTALVORIN_SERVICE_URL="http://127.0.0.1:$port" >/dev/null
cmake --build "$build" -j"$(nproc)" --target talvorin talvorin-devservice

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display is available. To try Talvorin without one, run it under Xvfb:" >&2
  echo "  xvfb-run -a -s '-screen 0 1920x1080x24' $0   (and watch it with x11vnc, or take screenshots)" >&2
  exit 1
fi

mkdir -p "$data"
"$build/tools/devservice/talvorin-devservice" --port "$port" --data-dir "$data" &
service=$!
trap 'kill $service 2>/dev/null; wait $service 2>/dev/null || true' EXIT
"$build/host/talvorin"
