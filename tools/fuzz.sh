#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs each in turn for a while, default 180 seconds, starting from a scratch
# copy of its seeds and kept inputs. An input that makes a target fail is kept
# in tests/fuzz/regressions/<target>/, which the normal tests replay; the
# script exits non-zero when a target failed or a kept input still fails.
#
#   tools/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-180}
shift || true
all_targets=(manifest minisign privileged_request probe_video record scheme_path unpack)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi
declare -A max_len=([manifest]=4096 [minisign]=2048 [privileged_request]=8192 [probe_video]=8192 [record]=16384
  [scheme_path]=512 [unpack]=32768)
for target in "${targets[@]}"; do
  [ -n "${max_len[$target]:-}" ] || { echo "unknown target: $target" >&2; exit 2; }
done

build=build-fuzz
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvorin-fuzz-XXXXXX")
trap 'chmod -R u+rwx "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT

failed=()
for target in "${targets[@]}"; do
  binary=$build/tests/fuzz/fuzz_$target
  work=$scratch/$target
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  cp tests/fuzz/corpus/"$target"/* "$work/corpus/"
  # Kept inputs that still fail are reported and left out: fuzzing from them
  # would stop at once on the known failure.
  still_failing=()
  for kept in tests/fuzz/regressions/"$target"/*; do
    [ -f "$kept" ] || continue
    if TMPDIR=$work/tmp "$binary" "$kept" >"$work/replay.log" 2>&1; then
      cp "$kept" "$work/corpus/"
    else
      still_failing+=("$kept")
    fi
  done
  args=(-max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=20
    -artifact_prefix="$work/artifacts/" -print_final_stats=1)
  if [ -f "tests/fuzz/$target.dict" ]; then args+=(-dict="tests/fuzz/$target.dict"); fi
  echo "==> fuzz_$target for ${seconds}s"
  # The unpack target's temporary directories go to the scratch area.
  status=0
  TMPDIR=$work/tmp "$binary" "${args[@]}" "$work/corpus" >"$work/log" 2>&1 || status=$?
  grep -E '^#[0-9]+.*cov:' "$work/log" | tail -1 || true
  grep -E '^Done [0-9]+ runs' "$work/log" || true
  found=()
  for artifact in "$work"/artifacts/{crash,leak,timeout,oom}-*; do
    [ -e "$artifact" ] || continue
    mkdir -p "tests/fuzz/regressions/$target"
    cp "$artifact" "tests/fuzz/regressions/$target/"
    found+=("tests/fuzz/regressions/$target/$(basename "$artifact")")
  done
  if [ "$status" -ne 0 ] || [ ${#found[@]} -gt 0 ]; then
    grep -E -A40 '^(==[0-9]+==ERROR|.*runtime error|fuzz property broken|ALARM|==[0-9]+== ERROR)' \
      "$work/log" | head -60 || tail -40 "$work/log"
    echo "fuzz_$target failed (exit $status); new input kept: ${found[*]:-none}"
  fi
  if [ ${#still_failing[@]} -gt 0 ]; then
    echo "fuzz_$target still fails on: ${still_failing[*]}"
  fi
  if [ "$status" -ne 0 ] || [ ${#found[@]} -gt 0 ] || [ ${#still_failing[@]} -gt 0 ]; then
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failing targets: ${failed[*]}"
  exit 1
fi
echo "no failures"
