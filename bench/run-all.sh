#!/usr/bin/env bash
# Every benchmark, one after the other, each against its reference measured in
# the same run: the embedded interface's sizes, start-up, verify + unpack of an
# update, the whole update as the user waits for it, and keeping a finished
# video. Ends with a table of every ratio against its target.
#
# Usage: bench/run-all.sh [BUILD_DIR]
#   BUILD_DIR defaults to $TALVORIN_BUILD_DIR, then build-bench; it is
#   configured (RelWithDebInfo, no tests) when it holds no build yet, and the
#   targets the benchmarks need are built in it first.
#   ARCHIVE_MIB  size of the update archive for verify + unpack and the update (200)
#   UPDATE_RUNS  measured rounds of the update benchmark (7)
#   VIDEO_MIB    size of the finished video to keep (200)
#   VIDEO_RUNS   measured rounds of keeping it (7)
#   STARTUP_RUNS, STARTUP_SETTLE_MS  passed on to bench/startup/run.sh
# Exits non-zero when a benchmark could not run; a missed target only shows in
# the table.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-${TALVORIN_BUILD_DIR:-$root/build-bench}}
archive_mib=${ARCHIVE_MIB:-200}
update_runs=${UPDATE_RUNS:-7}
video_mib=${VIDEO_MIB:-200}
video_runs=${VIDEO_RUNS:-7}

# The script module's size limits, raw and brotli-compressed.
script_limit=328052
script_compressed_limit=95959

work=$(mktemp -d "${TMPDIR:-/tmp}/talvorin-bench-all.XXXXXX")
step_pid=
# Each step runs in a process group of its own, so that an interruption stops
# the step and everything it started, and nothing else.
stop_step() {
  if [[ -n $step_pid ]]; then kill -TERM -- "-$step_pid" 2>/dev/null || true; fi
}
trap 'stop_step; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP

heading() {
  printf '\n==== %s ====\n\n' "$1"
}

# run_step LOG COMMAND...: shows the step's output as it comes and keeps it in
# LOG; returns the step's status.
run_step() {
  local log=$1
  shift
  local pipe=$work/pipe
  rm -f "$pipe"
  mkfifo "$pipe"
  tee "$log" <"$pipe" &
  local tee_pid=$!
  setsid "$@" >"$pipe" 2>&1 &
  step_pid=$!
  local status=0
  wait "$step_pid" || status=$?
  step_pid=
  wait "$tee_pid" || true
  return "$status"
}

results=$work/results
: >"$results"
failed=()
# result NAME MEASURED TARGET VERDICT: one row of the closing table.
result() {
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$results"
}

# from_line LOG PATTERN NAME TARGET: takes the ratio and verdict from the first
# line matching PATTERN, which reads "<label>: <ratio> (...) <verdict>".
from_line() {
  local log=$1 pattern=$2 name=$3 target=$4 line
  if line=$(grep -m1 -- "$pattern" "$log"); then
    local value=${line#*:}
    read -r value _ <<<"$value"
    result "$name" "$value" "$target" "${line##* }"
  else
    result "$name" "-" "$target" "not measured"
  fi
}

started=$(date +%s)

heading "build ($build)"
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" --preset bench -B "$build"
fi
build=$(cd "$build" && pwd)
cmake --build "$build" --target talvorin talvorin-asset-gen talvorin-bench-bare-window \
  talvorin-bench-startup-probe bench_verify_unpack bench_update_wait bench_library_download
echo "built in $(($(date +%s) - started)) s"

heading "embedded interface bundle"
# The generator prints each file's size and its size at brotli quality 11, as
# it embeds them.
# size_row NAME BYTES LIMIT: one line of the size table and one row of the summary.
size_row() {
  local ratio
  ratio=$(awk -v v="$2" -v l="$3" 'BEGIN { printf "%.3f", v / l }')
  printf '%-28s %10d %10d %7s\n' "$1" "$2" "$3" "$ratio"
  result "$1" "$ratio" "<= 1.00" "$( (($2 <= $3)) && echo met || echo MISSED)"
}
script_line=
if run_step "$work/assets.log" "$build/host/talvorin-asset-gen" "$build/ui/dist" \
  "$root/support/desktop/icons/hicolor/32x32/apps/com.talvorin.desktop.png" "$work/assets.cpp"; then
  script_line=$(grep -m1 -E '\.js: [0-9]+ bytes, [0-9]+ bytes compressed' "$work/assets.log" ||
    true)
fi
if [[ -n $script_line ]]; then
  read -r script_bytes script_compressed < <(sed -E \
    's/.*: ([0-9]+) bytes, ([0-9]+) bytes compressed.*/\1 \2/' <<<"$script_line")
  printf '\n%-28s %10s %10s %7s\n' "script module" "bytes" "limit" "ratio"
  size_row "script module size" "$script_bytes" "$script_limit"
  size_row "script module, brotli" "$script_compressed" "$script_compressed_limit"
else
  echo "no script module among the embedded files" >&2
  failed+=("bundle sizes")
  result "script module size" "-" "<= 1.00" "not measured"
fi

# Start-up in our sellers' locale and in the plain one: GTK chooses its input
# method by the locale, and a setting that is faster in one may not paint in
# the other.
for startup_locale in zh_CN.UTF-8 C.UTF-8; do
  tag=${startup_locale%%.*}
  heading "start-up ($startup_locale): first paint and memory against a bare WebKitGTK window, as it comes and tuned"
  if ! STARTUP_LOCALE=$startup_locale run_step "$work/startup-$tag.log" \
    "$root/bench/startup/run.sh" "$build"; then
    failed+=("start-up ($tag)")
  fi
  # Rows of its closing tables: "<label>  talvorin reference ratio  <= target verdict",
  # the rows against the tuned reference labelled "tuned: ...".
  for row in "first paint (ms)|start-up ($tag): first paint" \
    "window mapped (ms)|start-up ($tag): window mapped" \
    "resident memory, RSS (MiB)|start-up ($tag): total RSS" \
    "tuned: first paint (ms)|start-up ($tag), host's own: first paint" \
    "tuned: window mapped (ms)|start-up ($tag), host's own: window mapped" \
    "tuned: resident memory, RSS (MiB)|start-up ($tag), host's own: total RSS"; do
    label=${row%|*} name=${row#*|}
    if line=$(awk -v label="$label" 'index($0, label) == 1 && /<=/ { print; exit }' \
      "$work/startup-$tag.log") && [[ -n $line ]]; then
      read -r ratio limit verdict < <(awk '{
        for (i = 1; i <= NF; i++) if ($i == "<=") { print $(i - 1), $(i + 1), $(i + 2); exit }
      }' <<<"$line")
      result "$name" "$ratio" "<= $limit" "$verdict"
    else
      result "$name" "-" "" "not measured"
    fi
  done
done

heading "verify + unpack of a ${archive_mib} MiB update against minisign -V + tar xzf"
if ! run_step "$work/verify.log" "$build/bench/verify_unpack/bench_verify_unpack" \
  "$archive_mib"; then
  failed+=("verify + unpack")
fi
from_line "$work/verify.log" '^time ratio:' "verify + unpack time" "<= 1.0"
# Its memory limit is 1.2 x the archive + 64 MiB; the ratio is the peak to it.
if peak=$(grep -m1 '^peak memory:' "$work/verify.log") &&
  limit=$(grep -m1 '^peak / archive size:' "$work/verify.log"); then
  read -r ratio verdict < <(awk -v peak="$peak" -v limit="$limit" 'BEGIN {
    split(peak, p, " "); match(limit, /= [0-9.]+ MiB/)
    l = substr(limit, RSTART + 2, RLENGTH - 6)
    printf "%.3f %s\n", p[3] / l, p[3] <= l + 0 ? "met" : "MISSED"
  }')
  result "verify + unpack peak memory / limit" "$ratio" "<= 1.00" "$verdict"
else
  result "verify + unpack peak memory / limit" "-" "<= 1.00" "not measured"
fi

heading "the update as the user waits: ${archive_mib} MiB, against curl + minisign + tar + mv"
if ! run_step "$work/update.log" "$build/bench/update_wait/bench_update_wait" "$archive_mib" \
  "$update_runs"; then
  failed+=("update")
fi
from_line "$work/update.log" '^time ratio:' "update: whole wait / shell pipeline" "<= 0.60"
from_line "$work/update.log" '^peak memory / limit:' "update: peak memory / limit" "<= 1.00"
from_line "$work/update.log" '^main loop p99 lateness during ours:' \
  "update: main loop p99 lateness (ms)" "< 16"
if line=$(grep -m1 '^first progress report handled' "$work/update.log"); then
  read -r value _ <<<"${line#*:}"
  result "update: first progress report (ms)" "$value" "(reported)" "-"
else
  result "update: first progress report (ms)" "-" "(reported)" "not measured"
fi

heading "the update with its page in a window: ${archive_mib} MiB, against curl + minisign + tar + mv"
# Built here, with the rest of this part, so that it needs no other target.
if ! { cmake --build "$build" --target bench_update_window &&
  run_step "$work/update_window.log" xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build/bench/update_window/bench_update_window" "$archive_mib" "$update_runs"; }; then
  failed+=("update in a window")
fi
from_line "$work/update_window.log" '^script evaluations per second:' \
  "update window: script evaluations / s" "<= 60"
from_line "$work/update_window.log" '^main loop p99 lateness during ours:' \
  "update window: main loop p99 lateness (ms)" "< 8"
from_line "$work/update_window.log" '^time ratio:' "update window: whole wait / shell" "<= 0.50"
if line=$(grep -m1 '^web process CPU during ours' "$work/update_window.log"); then
  read -r value _ <<<"${line#*:}"
  result "update window: web process CPU (s)" "$value" "(reported)" "-"
else
  result "update window: web process CPU (s)" "-" "(reported)" "not measured"
fi

heading "keeping a finished video of ${video_mib} MiB, against curl -o + sha256sum"
if ! run_step "$work/library.log" "$build/bench/library_download/bench_library_download" \
  "$video_mib" "$video_runs"; then
  failed+=("keep video")
fi
from_line "$work/library.log" '^time ratio:' "keep video: whole download / curl -o" "<= 1.10"
from_line "$work/library.log" '^main loop p99 lateness during ours:' \
  "keep video: main loop p99 lateness (ms)" "< 16"
from_line "$work/library.log" '^progress messages per frame:' \
  "keep video: progress messages per frame" "<= 1"

heading "summary"
awk -F '\t' '
  BEGIN { printf "%-40s %10s   %-16s %s\n", "measure", "value", "target", "verdict" }
  { printf "%-40s %10s   %-16s %s\n", $1, $2, $3, $4 }
' "$results"
echo
echo "all benchmarks took $(($(date +%s) - started)) s"
if ((${#failed[@]})); then
  echo "could not run: ${failed[*]}" >&2
  exit 1
fi
