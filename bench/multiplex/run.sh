#!/usr/bin/env bash
# Multiplexed mode figures of a release build:
#  - plugin CPU per Health/Check call, multiplexed over one yamux stream vs a
#    plain connection, 16 in flight, interleaved rounds (min/median/max);
#  - 1,000 sessions x 16 streams, each stream with a call: threads,
#    descriptors and RSS of the plugin.
#   bench/multiplex/run.sh [build-dir] [rounds] [seconds per run]
set -euo pipefail
build=${1:-build/release}
"$build/bench/multiplex/multiplex_load" cpu "$build/src/pkg/pluma" "${2:-5}" "${3:-5}" 16
exec "$build/bench/multiplex/multiplex_load" scale "$build/src/pkg/pluma" 1000 16
