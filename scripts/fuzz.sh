#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan (in BUILD_DIR,
# default build-fuzz) and runs each for the given seconds (default 60) over its
# seed corpus, which it leaves alone, and the inputs of earlier runs; new inputs
# go to fuzz/out/<target>/corpus/, findings (crash-*, leak-*, timeout-*, oom-*)
# to fuzz/out/<target>/findings/. Environment: FUZZ_TARGETS
# (a space-separated subset), FUZZ_ARGS (extra libFuzzer options). A target's own
# options (a dictionary, a length bound) stand in fuzz/<target>.options.
# Exit status 1 when a target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
BUILD_DIR=${BUILD_DIR:-build-fuzz}
CC=${CC:-clang} CXX=${CXX:-clang++} \
  cmake -S . -B "$BUILD_DIR" -G Ninja -DFUZZING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=${FUZZ_TARGETS:-$(sed -n 's/^add_fuzzer(\([a-z_0-9]*\).*)$/\1/p' fuzz/CMakeLists.txt)}
cmake --build "$BUILD_DIR" -j "$(nproc)" --target $targets

status=0
summary=()
for t in $targets; do
  out=fuzz/out/$t
  mkdir -p "$out/corpus" "$out/findings"
  touch "$out/started"  # findings of earlier runs stay, but do not count
  echo "== $t: ${seconds}s"
  log=$out/fuzz.log
  options=$(cat fuzz/"$t".options 2>/dev/null || true)
  # Findings end the run early; the libFuzzer log keeps the details.
  set +e
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$BUILD_DIR/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/findings/" $options ${FUZZ_ARGS:-} "$out/corpus" fuzz/corpus/"$t" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  findings=$(find "$out/findings" -type f -newer "$out/started" | wc -l)
  verdict=ok
  if [ $rc -ne 0 ] || [ "$findings" -ne 0 ]; then
    verdict=FINDING
    status=1
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -5 || true
    echo "$t: FINDING (exit $rc), inputs in $out/findings/, log $log"
  fi
  summary+=("$(printf '%-18s %12s executions  %s' "$t" "${execs:-?}" "$verdict")")
done
echo "== summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit $status
