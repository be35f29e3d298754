#!/usr/bin/env bash
# 1,000 live channels at a 1 s interval on one release plugin against a
# local Prometheus: CPU per poll and RSS per channel.
#
#   bench/live/run.sh [release build dir, default build/release]
# Environment: LIVE_CHANNELS (default 1000), LIVE_SECONDS (window, default 30),
# LIVE_WARMUP (default 5).
set -uo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[ -x "$build/bench/live/live_channels" ] || { echo "live: build $build first (target live_channels)" >&2; exit 1; }
[ -x /usr/bin/prometheus ] || { echo "live: prometheus is missing (scripts/install-deps.sh)" >&2; exit 1; }
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (shared machine: figures vary with other work)"
"$build/bench/live/live_channels" "$build/src/pkg/pluma" "$root/examples/specs/prometheus.json" \
  --channels "${LIVE_CHANNELS:-1000}" --seconds "${LIVE_SECONDS:-30}" --warmup "${LIVE_WARMUP:-5}"
