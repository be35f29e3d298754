#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs all of them side by side, each in its
# own process, for FUZZ_SECONDS (60 by default; 0 only builds them, as CI
# does). Each target starts from its seed corpus in fuzz/<target>/corpus;
# what it finds goes to build/fuzz/corpus and crashing inputs to
# build/fuzz/artifacts. Fails when any target fails. WERROR=ON makes
# warnings fatal.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build/fuzz"
secs="${FUZZ_SECONDS:-60}"
targets=(json dotpath timeparse jsonata yamux query spec spec_check link_header frame_json framing_routes propagation oauth2_token error_body csv ndjson xml
         profiling_http socks_bridge shared_state)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUMA_BENCH=OFF -DPLUMA_SANITIZE=ON \
  -DPLUMA_WERROR="${WERROR:-OFF}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$dir" -j "${FUZZ_BUILD_JOBS:-6}" --target "${targets[@]/#/fuzz_}"
if [ "$secs" = 0 ]; then
  echo "fuzz: ${#targets[@]} targets built"
  exit 0
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# libjq leaks the parts of a filter that fails to compile; that leak is
# inside libjq (scripts/lsan.supp says so), not in the code under test.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
mkdir -p "$dir/logs" "$dir/artifacts"
pids=()
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  seeds="$root/fuzz/$t/corpus"
  mkdir -p "$corpus"
  [ -d "$seeds" ] || seeds=""
  "$dir/fuzz/$t/fuzz_$t" -max_total_time="$secs" -max_len=65536 -timeout=10 \
    -artifact_prefix="$dir/artifacts/$t-" "$corpus" $seeds >"$dir/logs/$t.log" 2>&1 &
  pids+=($!)
done
echo "== ${#targets[@]} targets side by side for ${secs}s (logs in $dir/logs)"
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "ok   $t: $(grep -E '^#[0-9]+.*DONE|Done [0-9]+ runs' "$dir/logs/$t.log" | tail -1)"
  else
    echo "FAIL $t (see $dir/logs/$t.log)"
    failed=1
  fi
done
exit $failed
