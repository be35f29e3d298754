#!/bin/sh
# Sets our JSONata engine against the reference implementation on the same
# expressions and inputs, in one run, and prints the ratio table.
# usage: bench/jsonata/compare.sh [BUILD_DIR]   (a Release build with PLUMA_BENCH=ON)
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build/release}
suite=${JSONATA_SUITE_DIR:-$src/../shared/conformance/jsonata}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/jsonata/jsonata_compare" --generate "$tmp/large.json"
"$build/bench/jsonata/jsonata_compare" "$src/bench/jsonata/expressions.json" "$suite/datasets/dataset5.json" "$tmp/large.json" > "$tmp/ours.jsonl"
PLUMA_SOURCE_DIR=$src node "$src/bench/jsonata/compare.js" "$src/bench/jsonata/expressions.json" "$suite/datasets/dataset5.json" "$tmp/large.json" > "$tmp/ref.jsonl"
python3 - "$tmp/ours.jsonl" "$tmp/ref.jsonl" <<'PY'
import json, sys
ours = [json.loads(l) for l in open(sys.argv[1])]
ref = {(r["dataset"], r["expr"]): r["us"] for r in map(json.loads, open(sys.argv[2]))}
print("| dataset | expression | ours (µs) | reference (µs) | speed-up |")
print("|---|---|---:|---:|---:|")
for o in ours:
    r = ref.get((o["dataset"], o["expr"]))
    ratio = r / o["us"] if r and o["us"] > 0 else float("nan")
    print(f'| {o["dataset"]} | `{o["expr"]}` | {o["us"]:.1f} | {r:.1f} | {ratio:.1f}x |')
PY
