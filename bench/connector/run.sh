#!/usr/bin/env bash
# QueryData throughput and latency against a local nginx, next to wrk.
#   bench/connector/run.sh [build-dir] [rounds] [concurrency]
set -euo pipefail
build=${1:-build/release}
# Log lines (debug level: two per request) go to /dev/null; figures to stdout.
exec "$build/bench/connector/connector_load" "${2:-5}" "${3:-64}" 2>/dev/null
