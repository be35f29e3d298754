#!/usr/bin/env bash
# Runs every benchmark of a release build and prints their figures.
set -uo pipefail
build=${1:-build/release}
status=0
echo "== startup (exec to handshake, idle RSS)"
plugin_id=$(jq -r .id "$build/src/pkg/plugin.json")
"$build/bench/startup/startup_bench" "dist/$plugin_id/pluma" 50 || status=1
echo "== idle memory (after the handshake, after a first CheckHealth and QueryData)"
"$build/bench/e2e/idle_memory" "dist/$plugin_id/pluma" --runs 7 || status=1
echo "== startup with a 1 MB spec file (PLUMA_SPEC_FILE)"
"$build/bench/startup/startup_bench" "dist/$plugin_id/pluma" 20 --spec-bytes 1048576 || status=1
for b in $(find "$build/bench" -type f -perm -u+x -name '*_bench' ! -name startup_bench | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 || status=1
done
for d in bench/*/run.sh; do
  [ -f "$d" ] || continue
  echo "== $d"
  bash "$d" "$build" || status=1
done
exit $status
