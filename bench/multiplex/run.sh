#!/usr/bin/env bash
# Multiplexed mode figures of a release build:
#  - plugin CPU per Health/Check call, multiplexed over one yamux stream vs a
#    plain connection, 16 in flight, interleaved rounds (min/median/max);
#  - 1,000 sessions x 16 streams, each stream with a call, kept open:
#    threads, descriptors and RSS of the plugin. Each stream holds two of
#    the plugin's descriptors; streams past 3/8 of its descriptor limit are
#    reset (with a hard limit of 20,000, 7,500 streams are served).
#   bench/multiplex/run.sh [build-dir] [rounds] [seconds per run] [streams per session]
set -euo pipefail
build=${1:-build/release}
"$build/bench/multiplex/multiplex_load" cpu "$build/src/pkg/pluma" "${2:-5}" "${3:-5}" 16 2>/dev/null
exec "$build/bench/multiplex/multiplex_load" scale "$build/src/pkg/pluma" 1000 "${4:-16}" 2>/dev/null
