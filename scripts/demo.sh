#!/usr/bin/env bash
# Builds the server, starts the bundled device simulators, runs the server on
# examples/demo.xml and shows its live events for DEMO_SECONDS (default 10)
# seconds. Ctrl-C stops everything cleanly.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh || exit 1

SECONDS_TO_RUN=${DEMO_SECONDS:-10}
RUN_DIR=$(mktemp -d /tmp/tracking-demo.XXXXXX)
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
trap 'interrupted=1' INT TERM
interrupted=0

start_sim() {  # name, then its arguments
  local name=$1; shift
  build/"$name" "$@" >"$RUN_DIR/$name.log" 2>&1 &
  PIDS+=($!)
}

wait_for() {  # file, text
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: simulator did not start; its log:" >&2
  cat "$1" >&2
  exit 1
}

start_sim ndi-sim --link /tmp/tracking-demo-ndi --rate 40 --tool 0A:AURORA-1 --tool 0B:AURORA-2
start_sim endoscout-sim --port 5101 --rate 40
wait_for "$RUN_DIR/ndi-sim.log" "/dev/"
wait_for "$RUN_DIR/endoscout-sim.log" "port "
start_sim rds-sim --port 5102 --channels 4 --rate 2
wait_for "$RUN_DIR/rds-sim.log" "port "
# Reconstructed phantom images go to demo-out/, numbered again from 000001.
mkdir -p demo-out
rm -f demo-out/phantom-*.png

echo "== tracking server on examples/demo.xml for ${SECONDS_TO_RUN}s (Ctrl-C stops) =="
echo "== status page: http://127.0.0.1:8090/ (metrics: /metrics, JSON: /api/status) =="
build/tracking-server examples/demo.xml &
SERVER=$!
# An OpenIGTLink client watches for 3 s, once the server listens.
listen_igtl() {
  for _ in $(seq 50); do
    timeout 3 build/igtl-listen 127.0.0.1 18944 >"$RUN_DIR/igtl-listen.log" 2>/dev/null
    [ $? -ne 1 ] && return
    sleep 0.1
  done
}
listen_igtl &
PIDS+=($!)
for _ in $(seq $((SECONDS_TO_RUN * 10))); do
  [ "$interrupted" = 1 ] && break
  kill -0 "$SERVER" 2>/dev/null || break
  sleep 0.1
done
kill -INT "$SERVER" 2>/dev/null
wait "$SERVER"
status=$?
echo "== server exited with status $status =="
echo "== $(ls demo-out/phantom-*.png 2>/dev/null | wc -l) phantom images in demo-out/ =="
if [ -s "$RUN_DIR/igtl-listen.log" ]; then
  echo "== OpenIGTLink: what igtl-listen received on 127.0.0.1:18944, the first lines: =="
  head -n 6 "$RUN_DIR/igtl-listen.log"
  echo "== in 3 s, per device: count, then its last message =="
  awk '{ key = $1 " " $2; n[key]++; last[key] = $0 } END { for (k in n) printf "%5d  %s\n", n[k], last[k] }' \
    "$RUN_DIR/igtl-listen.log" | sort -k3
fi
exit $status
