#!/usr/bin/env bash
# Builds Talvorin and runs every test: the C++ tests (CTest; the window tests
# under Xvfb in a private D-Bus session), the interface's unit tests (Vitest),
# its type check, lint and formatting check, and the browser end-to-end tests
# (Chromium).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ] && [ -z "${TALVORIN_UNDER_XVFB:-}" ]; then
  bash tools/setup.sh
  export TALVORIN_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" "$@"
fi
[ -n "${TALVORIN_UNDER_XVFB:-}" ] || bash tools/setup.sh

build=${TALVORIN_BUILD_DIR:-build-test}
jobs=$(nproc)
# The window tests drive the program against the local service on a fixed port.
cmake --preset test -B "$build" >/dev/null
cmake --build "$build" -j"$jobs"

status=0
run() {
  echo "==> $*"
  "$@" || status=1
}
run npx tsc --noEmit -p .
run npx eslint --max-warnings 0 .
run npx prettier --check .
run npx vitest run
run dbus-run-session -- ctest --test-dir "$build" --output-on-failure -j"$jobs"
run bash tools/sanitize.sh
TALVORIN_BUILD_DIR="$build" run npm run --silent e2e
exit $status
