#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while (60 s by
# default, FUZZ_SECONDS to change). Not part of CI.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build/fuzz"
secs="${FUZZ_SECONDS:-60}"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUMA_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" >/dev/null
targets=(fuzz_json fuzz_dotpath fuzz_timeparse fuzz_jsonata fuzz_yamux)
cmake --build "$dir" --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t (${secs}s)"
  "$dir/fuzz/${t#fuzz_}/$t" -max_total_time="$secs" -max_len=65536 -timeout=10 "$corpus"
done
