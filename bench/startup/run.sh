#!/usr/bin/env bash
# Start-up benchmark: time to the interface's first paint and resident memory
# once loaded, for talvorin and for a bare WebKitGTK window showing the same
# interface files, measured alternately in one run and compared as ratios.
# The bare window runs twice: as it comes, and tuned with the WebKit settings
# and window size talvorin chooses, so that the second ratio is what the host
# itself costs.
#
# Usage: bench/startup/run.sh [BUILD_DIR]
#   BUILD_DIR defaults to $TALVORIN_BUILD_DIR, then build-bench; it must hold
#   host/talvorin, ui/dist/ and bench/startup/ already built.
#   STARTUP_RUNS   measured runs of each program (default 7)
#   STARTUP_SETTLE_MS  wait after the first paint before reading memory (3000)
# Without a display it starts its own X server. Prints one line per run, then
# a table of medians; exits non-zero only when a program could not be measured.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${TALVORIN_BUILD_DIR:-$root/build-bench}}
build=$(cd "$build" && pwd)
runs=${STARTUP_RUNS:-7}
settle_ms=${STARTUP_SETTLE_MS:-3000}

talvorin=$build/host/talvorin
reference=$build/bench/startup/talvorin-bench-bare-window
probe=$build/bench/startup/talvorin-bench-startup-probe
dist=$build/ui/dist
for file in "$talvorin" "$reference" "$probe" "$dist/index.html"; do
  if [[ ! -e $file ]]; then
    echo "missing $file: build the talvorin, talvorin-bench-bare-window and" \
      "talvorin-bench-startup-probe targets in $build first" >&2
    exit 2
  fi
done

if [[ -z ${DISPLAY:-} ]]; then
  # A black root (-br) so nothing patterned shows through before a window's
  # first drawing.
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -br" "$0" "$build"
fi

if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then
  # One session bus for the whole run: the services the programs activate on
  # it (accessibility bus, portals, keyring) start once, during the warm-up,
  # and are already there for the measured runs, as on a desktop. They get a
  # home of their own, so the user's keyring and settings stay out of it.
  session=$(mktemp -d "${TMPDIR:-/tmp}/talvorin-startup-session.XXXXXX")
  mkdir -m 700 "$session/runtime"
  status=0
  env HOME="$session/home" XDG_DATA_HOME="$session/home/data" \
    XDG_CACHE_HOME="$session/home/cache" XDG_CONFIG_HOME="$session/home/config" \
    XDG_RUNTIME_DIR="$session/runtime" dbus-run-session -- "$0" "$build" || status=$?
  # The document portal mounts itself in the runtime directory and may
  # outlive the bus for a moment.
  for _ in {1..20}; do
    mountpoint -q "$session/runtime/doc" || break
    sleep 0.1
  done
  if mountpoint -q "$session/runtime/doc"; then fusermount3 -u "$session/runtime/doc" || true; fi
  rm -rf "$session"
  exit "$status"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/talvorin-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One run: a fresh home, data and cache directory, so no run inherits
# another's web data. The probe stops the program's whole process group.
measure() {
  local name=$1 index=$2
  shift 2
  local home=$work/$name-$index
  mkdir -p "$home/data" "$home/cache" "$home/config"
  local line
  if ! env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_CONFIG_HOME="$home/config" \
    "$probe" --settle-ms "$settle_ms" -- "$@" >"$home/out" 2>&1 ||
    ! line=$(grep -m1 '^first_paint_ms=' "$home/out"); then
    echo "$name run $index failed:" >&2
    tail -n 20 "$home/out" >&2
    return 1
  fi
  rm -rf "$home"
  [[ $index == warm-up ]] && return 0
  echo "$name $line" >>"$work/results"
  echo "$name run $index: $line" | cut -d' ' -f1-9
}

# name and command line of each program, in a fixed order of rotation.
programs=(talvorin reference tuned)
run_program() {
  case $1 in
    talvorin) measure talvorin "$2" "$talvorin" ;;
    reference) measure reference "$2" "$reference" "$dist" ;;
    tuned) measure tuned "$2" "$reference" --tuned "$dist" ;;
  esac
}

echo "start-up: $talvorin against $reference $dist, as it comes and --tuned"
echo "          $runs runs each, alternating, after one warm-up of each; settle ${settle_ms} ms"
for name in "${programs[@]}"; do run_program "$name" warm-up; done
for ((i = 1; i <= runs; i++)); do
  # The order rotates too, so no program always follows the same one.
  for ((k = 0; k < ${#programs[@]}; k++)); do
    run_program "${programs[(i + k) % ${#programs[@]}]}" "$i"
  done
done

awk '
  function field(name,   i, kv) {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
    return ""
  }
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j-1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j-1]; v[j-1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  {
    for (k = 1; k <= nkeys; k++) values[$1, keys[k]] = values[$1, keys[k]] " " field(keys[k])
  }
  BEGIN {
    nkeys = split("first_paint_ms window_ms rss_kib pss_kib host_rss_kib host_pss_kib", keys, " ")
  }
  function row(label, reference, key, scale, target,   t, r, ratio, verdict) {
    t = median(values["talvorin", key]) / scale
    r = median(values[reference, key]) / scale
    ratio = r > 0 ? t / r : 0
    verdict = target == "" ? "" : (ratio <= target + 0 ? "met" : "MISSED")
    printf "%-40s %10.1f %10.1f %7.2f   %-7s %s\n", label, t, r, ratio,
      target == "" ? "" : "<= " target, verdict
  }
  # Against the tuned reference, with the same settings, the ratios are the
  # cost of the host itself; those rows are named apart for run-all.sh.
  END {
    printf "\n%-40s %10s %10s %7s   %s\n", "median, against the bare window", "talvorin",
      "reference", "ratio", "target"
    row("first paint (ms)", "reference", "first_paint_ms", 1, "0.90")
    row("window mapped (ms)", "reference", "window_ms", 1, "1.00")
    row("resident memory, RSS (MiB)", "reference", "rss_kib", 1024, "0.70")
    row("proportional memory, PSS (MiB)", "reference", "pss_kib", 1024, "")
    row("  main process RSS (MiB)", "reference", "host_rss_kib", 1024, "")
    row("  main process PSS (MiB)", "reference", "host_pss_kib", 1024, "")
    printf "\n%-40s %10s %10s %7s   %s\n", "median, against it tuned as talvorin", "talvorin",
      "tuned", "ratio", "target"
    row("tuned: first paint (ms)", "tuned", "first_paint_ms", 1, "1.05")
    row("tuned: window mapped (ms)", "tuned", "window_ms", 1, "1.05")
    row("tuned: resident memory, RSS (MiB)", "tuned", "rss_kib", 1024, "1.02")
    row("tuned: proportional memory, PSS (MiB)", "tuned", "pss_kib", 1024, "")
    row("tuned:   main process RSS (MiB)", "tuned", "host_rss_kib", 1024, "")
    row("tuned:   main process PSS (MiB)", "tuned", "host_pss_kib", 1024, "")
  }
' "$work/results"
