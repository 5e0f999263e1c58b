#!/bin/sh
# Runs the plugin under a profiler, so that `cbp-bench --execute-only`
# profiles Execute on the generated namespace:
#
#   CBP_PROFILED_PLUGIN=build/bin/cluster-backup-plugin \
#     build/bin/cbp-bench tools/bench/profile-plugin.sh --execute-only --scales 1 --quick
#
# CBP_PROFILER picks the profiler:
#   callgrind (default): instructions per function;
#     callgrind_annotate --inclusive=yes /tmp/callgrind.out.<pid> | head -60
#   perf: CPU-clock samples with call graphs (kernel time included; works
#     where hardware counters are not available);
#     perf report -i /tmp/perf.data.<pid> --no-children --sort dso,symbol
# The profile (one file per plugin process, start-up included) goes to
# CBP_PROFILE_DIR, /tmp by default. Under perf the process the benchmark
# watches is perf itself, so its CPU and memory figures are perf's.
plugin="${CBP_PROFILED_PLUGIN:?set CBP_PROFILED_PLUGIN to the plugin executable}"
dir="${CBP_PROFILE_DIR:-/tmp}"
case "${CBP_PROFILER:-callgrind}" in
  callgrind)
    exec valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out.%p" "$plugin" "$@" ;;
  perf)
    exec perf record -q -e cpu-clock -F 2000 -g -o "$dir/perf.data.$$" "$plugin" "$@" ;;
  *)
    echo "CBP_PROFILER must be callgrind or perf" >&2
    exit 2 ;;
esac
