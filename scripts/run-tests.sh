#!/usr/bin/env bash
# Runs every CTest test of a build directory. Test peers (httpbin, nginx,
# proxies) are started by the tests that need them, on 127.0.0.1.
set -euo pipefail
build=${1:-build/asan}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(pwd)/scripts/lsan.supp}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
