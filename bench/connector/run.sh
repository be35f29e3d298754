#!/usr/bin/env bash
# Connector load figures against a local nginx:
#  - concurrent new TLS connections (root loading and handshakes);
#  - QueryData throughput and latency next to wrk;
#  - what coalescing costs when every request is distinct (on vs off);
#  - cache hits through Redis next to local ones.
#   bench/connector/run.sh [build-dir] [rounds] [concurrency]
set -euo pipefail
build=${1:-build/release}
# Log lines (debug level: two per request) go to /dev/null; figures to stdout.
"$build/bench/connector/tls_connect_load" 32 "${2:-5}" 2>/dev/null
"$build/bench/connector/coalesce_load" "${2:-5}" "${3:-64}" 2>/dev/null
"$build/bench/connector/shared_cache_load" "${2:-5}" 8 2>/dev/null
exec "$build/bench/connector/connector_load" "${2:-5}" "${3:-64}" 2>/dev/null
