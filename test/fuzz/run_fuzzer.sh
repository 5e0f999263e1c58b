#!/usr/bin/env bash
# Runs one libFuzzer target for SECONDS, starting from the repository's
# corpus. New inputs go to WORK/new, never into the repository; whatever the
# target finds (crash, sanitizer report, leak, timeout, too much memory) is
# written to WORK/ and fails the run.
#
# usage: run_fuzzer.sh FUZZER CORPUS_DIR WORK_DIR SECONDS [DICTIONARY]
set -uo pipefail

if (($# != 4 && $# != 5)); then
  echo "usage: $0 FUZZER CORPUS_DIR WORK_DIR SECONDS [DICTIONARY]" >&2
  exit 2
fi
fuzzer=$1 corpus=$2 work=$3 seconds=$4
options=()
if (($# == 5)); then options+=(-dict="$5"); fi

rm -rf "$work"
mkdir -p "$work/new"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
if command -v llvm-symbolizer-19 >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19)}
fi

"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "${options[@]}" -artifact_prefix="$work/" "$work/new" "$corpus" 2>"$work/log"
status=$?
if ((status != 0)); then
  # The report: from the first line of the finding (the log before it is
  # progress lines) to the end.
  first=$(grep -n -m1 -E 'runtime error:|==[0-9]+==|broken promise|ALARM|deadly signal' "$work/log" | cut -d: -f1)
  tail -n +"${first:-1}" "$work/log" >&2
  echo >&2
  echo "$(basename "$fuzzer") failed (exit $status); what it found:" >&2
  ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* >&2 2>/dev/null
  echo "Reproduce with: $fuzzer <file>. After the fix, copy the file into $corpus/." >&2
  exit 1
fi
# The summary: executions, coverage reached, corpus size.
grep -E '^(#[0-9]+[[:space:]]+DONE|Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/log"
exit 0
