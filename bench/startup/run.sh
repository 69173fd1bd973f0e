#!/usr/bin/env bash
# Start-up benchmark: time to the interface's first paint and resident memory
# once loaded, for talvorin and for a bare WebKitGTK window showing the same
# interface files, measured alternately in one run and compared as ratios.
# The bare window runs twice: as it comes, and tuned with the WebKit settings
# and window size talvorin chooses, so that the second ratio is what the host
# itself costs.
# Every run carries the programs' start-up trace, with
# G_MESSAGES_DEBUG=talvorin-startup: each step with the clock and the main
# process's memory. The probe also weighs the main process by mapping. Where
# talvorin is above the tuned window, two more tables say at which step the
# time and memory go, and in which libraries or heaps the memory sits.
#
# Usage: bench/startup/run.sh [BUILD_DIR]
#   BUILD_DIR defaults to $TALVORIN_BUILD_DIR, then build-bench; it must hold
#   host/talvorin, ui/dist/ and bench/startup/ already built.
#   STARTUP_RUNS   measured runs of each program (default 7)
#   STARTUP_SETTLE_MS  wait after the first paint before reading memory (3000)
#   STARTUP_LOCALE the locale every program runs in (default zh_CN.UTF-8, our
#                  sellers'): GTK chooses its input method by it, and a page
#                  must paint under it to be measured at all
# Without a display it starts its own X server. Prints one line per run, then
# tables of medians; exits non-zero only when a program could not be measured.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-${TALVORIN_BUILD_DIR:-$root/build-bench}}
build=$(cd "$build" && pwd)
runs=${STARTUP_RUNS:-7}
settle_ms=${STARTUP_SETTLE_MS:-3000}
locale_name=${STARTUP_LOCALE:-zh_CN.UTF-8}
if ! locale -a | sed 's/utf8$/UTF-8/' | grep -qxi -- "$locale_name"; then
  echo "the locale $locale_name is not generated here (tools/setup.sh generates it)" >&2
  exit 2
fi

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
# Kept from every measured run: its steps as "program run step ms-from-start
# rss-kib", and its main process's memory as "program<TAB>run<TAB>mapping<TAB>kib".
: >"$work/trace"
: >"$work/maps"

# collect NAME INDEX LINE HOME: keeps a run's trace and mappings from its home
# before the home goes. A step's offset is taken from the probe's own clock
# reading at the spawn, on the same monotonic clock as the program's.
collect() {
  local name=$1 index=$2 line=$3 home=$4
  local spawn=${line#* spawn_mono_us=}
  spawn=${spawn%% *}
  awk -v program="$name" -v run="$index" -v spawn="$spawn" '
    /talvorin-startup-DEBUG: / {
      step = mono = rss = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^step=/) step = substr($i, 6)
        else if ($i ~ /^mono_us=/) mono = substr($i, 9)
        else if ($i ~ /^rss_kib=/) rss = substr($i, 9)
      }
      if (step != "" && mono != "" && !(step in seen)) {
        seen[step] = 1
        printf "%s %s %s %.1f %s\n", program, run, step, (mono - spawn) / 1000, rss
      }
    }' "$home/out" >>"$work/trace"
  awk -F'\t' -v program="$name" -v run="$index" -v OFS='\t' \
    '{ print program, run, $1, $2 }' "$home/maps" >>"$work/maps"
}

# One run: a fresh home, data and cache directory, so no run inherits
# another's web data. The probe stops the program's whole process group.
measure() {
  local name=$1 index=$2
  shift 2
  local home=$work/$name-$index
  mkdir -p "$home/data" "$home/cache" "$home/config"
  local line
  # The probe counts a run only once the page shows content in its pixels, so
  # a window that paints nothing in this locale is never measured.
  if ! env -u LC_ALL -u LC_CTYPE -u LC_MESSAGES -u LANGUAGE -u GTK_IM_MODULE LANG="$locale_name" \
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    XDG_CONFIG_HOME="$home/config" G_MESSAGES_DEBUG=talvorin-startup \
    "$probe" --settle-ms "$settle_ms" --maps "$home/maps" -- "$@" >"$home/out" 2>&1 ||
    ! line=$(grep -m1 '^first_paint_ms=' "$home/out"); then
    echo "$name run $index failed:" >&2
    tail -n 20 "$home/out" >&2
    return 1
  fi
  [[ $index == warm-up ]] || collect "$name" "$index" "$line" "$home"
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
echo "          $runs runs each, alternating, after one warm-up of each; settle ${settle_ms} ms;" \
  "locale $locale_name"
for name in "${programs[@]}"; do run_program "$name" warm-up; done
for ((i = 1; i <= runs; i++)); do
  # The order rotates too, so no program always follows the same one.
  for ((k = 0; k < ${#programs[@]}; k++)); do
    run_program "${programs[(i + k) % ${#programs[@]}]}" "$i"
  done
done

# The median of a space-separated list of numbers, for the tables below.
awk_median='
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j-1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j-1]; v[j-1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
'

awk "$awk_median"'
  function field(name,   i, kv) {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
    return ""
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

# Where talvorin's start-up goes against the tuned window: each step's median
# offset from the spawn and the main process's memory at it. The rows go in
# the order of talvorin's offsets (the tuned window's for a step only it
# reports), so steps either program adds find their place; a step only one
# program reports shows a dash for the other.
awk "$awk_median"'
  $1 == "talvorin" || $1 == "tuned" {
    if (!($3 in seen)) { seen[$3] = 1; steps[++nsteps] = $3 }
    offsets[$1, $3] = offsets[$1, $3] " " $4
    if ($5 >= 0) memory[$1, $3] = memory[$1, $3] " " $5 / 1024
  }
  function at(step) {
    return median(offsets[offsets["talvorin", step] == "" ? "tuned" : "talvorin", step])
  }
  # Three cells: talvorin, tuned and the difference; "~" stands for a missing
  # figure until the row is formatted, so that the dash, wider in bytes than
  # on screen, does not shift the columns.
  function cells(values, step,   t, r) {
    if (values["talvorin", step] == "" || values["tuned", step] == "") {
      t = values["talvorin", step] == "" ? "~" : sprintf("%.1f", median(values["talvorin", step]))
      r = values["tuned", step] == "" ? "~" : sprintf("%.1f", median(values["tuned", step]))
      return sprintf("%10s %10s %8s", t, r, "~")
    }
    t = median(values["talvorin", step])
    r = median(values["tuned", step])
    return sprintf("%10.1f %10.1f %+8.1f", t, r, t - r)
  }
  END {
    for (i = 2; i <= nsteps; i++) {
      for (j = i; j > 1 && at(steps[j-1]) > at(steps[j]); j--) {
        k = steps[j]; steps[j] = steps[j-1]; steps[j-1] = k
      }
    }
    printf "\n%-28s %30s   %30s\n", "start-up trace, median", "ms from start",
      "main process RSS (MiB)"
    printf "%-28s %10s %10s %8s   %10s %10s %8s\n", "step", "talvorin", "tuned", "diff",
      "talvorin", "tuned", "diff"
    for (i = 1; i <= nsteps; i++) {
      row = sprintf("%-28s %s   %s", steps[i], cells(offsets, steps[i]), cells(memory, steps[i]))
      gsub(/~/, "–", row)
      print row
    }
  }
' "$work/trace"

# The same memory by mapping, where the difference is: a mapping missing from
# a run counts as nothing in it. The largest differences, then all the rest.
awk -F'\t' "$awk_median"'
  $1 == "talvorin" || $1 == "tuned" {
    if (!(($1, $2) in run)) { run[$1, $2] = 1; runs[$1]++ }
    if (!($3 in seen)) { seen[$3] = 1; names[++nnames] = $3 }
    kib[$1, $3] = kib[$1, $3] " " $4
    present[$1, $3]++
  }
  function mib(program, name,   list, k) {
    list = kib[program, name]
    for (k = present[program, name]; k < runs[program]; k++) list = list " 0"
    return list == "" ? 0 : median(list) / 1024
  }
  function abs(x) { return x < 0 ? -x : x }
  END {
    for (i = 1; i <= nnames; i++) {
      t[i] = mib("talvorin", names[i])
      r[i] = mib("tuned", names[i])
      order[i] = i
    }
    for (i = 2; i <= nnames; i++) {
      for (j = i; j > 1 && abs(t[order[j-1]] - r[order[j-1]]) < abs(t[order[j]] - r[order[j]]); j--) {
        k = order[j]; order[j] = order[j-1]; order[j-1] = k
      }
    }
    printf "\n%-40s %10s %10s %8s\n", "main process RSS by mapping, median (MiB)", "talvorin", "tuned", "diff"
    shown = 0
    for (i = 1; i <= nnames; i++) {
      n = order[i]
      if (shown < 12 && abs(t[n] - r[n]) >= 0.3) {
        printf "%-40s %10.1f %10.1f %+8.1f\n", names[n], t[n], r[n], t[n] - r[n]
        shown++
      } else {
        rest_t += t[n]; rest_r += r[n]; rest++
      }
    }
    printf "%-40s %10.1f %10.1f %+8.1f\n", "the other " rest + 0 " mappings", rest_t, rest_r,
      rest_t - rest_r
  }
' "$work/maps"
