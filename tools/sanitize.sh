#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs those that need no display. Any sanitizer report fails
# the run: leaks included, undefined behaviour halting at the first report.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TALVORIN_ASAN_BUILD_DIR:-build-asan}
jobs=$(nproc)
# The preset keeps GCC's maybe-uninitialized warnings visible but not fatal:
# its flow analysis misreads the sanitizers' instrumentation inside the
# standard library (std::regex, std::function).
cmake --preset asan -B "$build" >/dev/null

# The C++ tests without the display label, each built from the target of its
# own name; the program itself, the display tests and the script tests (which
# check files and scripts, not C++ code) are left out.
mapfile -t tests < <(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
    if "display" not in labels and "script" not in labels:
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
ctest --test-dir "$build" -LE "display|script" --output-on-failure -j"$jobs"
