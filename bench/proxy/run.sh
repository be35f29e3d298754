#!/usr/bin/env bash
# QueryData throughput at 16 concurrent calls with and without the secure
# SOCKS proxy, in the same run.
#   bench/proxy/run.sh [build-dir] [rounds] [concurrency]
set -euo pipefail
build=${1:-build/release}
for tool in stunnel4 microsocks nginx; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "proxy query load: skipped, $tool is not installed (scripts/install-deps.sh)"
    exit 0
  fi
done
driver="$build/bench/proxy/proxy_query_load"
if [ ! -x "$driver" ]; then
  echo "proxy query load: skipped, $driver is not built (configure with -DPLUMA_BENCH=ON)"
  exit 0
fi
# Log lines go to /dev/null; figures to stdout.
exec "$driver" "${2:-7}" "${3:-16}" 2>/dev/null
