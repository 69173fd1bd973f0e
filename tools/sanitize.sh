#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs those that need no display. Any sanitizer report fails
# the run: leaks included, undefined behaviour halting at the first report.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TALVORIN_ASAN_BUILD_DIR:-build-asan}
jobs=$(nproc)
# GCC's flow analysis misreads the sanitizers' instrumentation and warns of
# uninitialised reads inside the standard library (std::regex, std::function);
# those warnings stay visible but do not stop this build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORIN_SANITIZE=ON \
  -DTALVORIN_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS=-Wno-error=maybe-uninitialized >/dev/null

# The tests without the display label, each built from the target of its own
# name; the program itself and the display tests are left out.
mapfile -t tests < <(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
    if "display" not in labels:
        print(test["name"])
')
mapfile -t known < <(cmake --build "$build" --target help | sed -n 's/^\([^ :]*\): .*/\1/p')
targets=()
for test in "${tests[@]}"; do
  for target in "${known[@]}"; do
    if [ "$test" = "$target" ]; then
      targets+=("$test")
      break
    fi
  done
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no test targets found in $build" >&2
  exit 1
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" -LE display --output-on-failure -j"$jobs"
