#!/bin/sh
# Sets our JSONata engine against the reference implementation on the same
# expressions and inputs, in interleaved rounds (ours, reference, ours, ...),
# and prints per expression the median times and the min/median/max of the
# speed-up over the rounds. The goal is judged on the minimum.
# usage: bench/jsonata/compare.sh [BUILD_DIR]   (a Release build with PLUMA_BENCH=ON)
#   JSONATA_ROUNDS  rounds (default 5)
#   JSONATA_ONLY    only the expressions that contain this text
#   JSONATA_SUITE_DIR  the conformance suite (for datasets/dataset5.json)
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build/release}
suite=${JSONATA_SUITE_DIR:-$src/../shared/conformance/jsonata}
rounds=${JSONATA_ROUNDS:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$src/bench/jsonata/expressions.json" "$tmp/exprs.json" "${JSONATA_ONLY:-}" <<'PY'
import json, sys
exprs = json.load(open(sys.argv[1]))
only = sys.argv[3]
json.dump({k: [e for e in v if only in e] for k, v in exprs.items()}, open(sys.argv[2], "w"))
PY
"$build/bench/jsonata/jsonata_compare" --generate "$tmp/large.json"
inputs="$tmp/exprs.json $suite/datasets/dataset5.json $tmp/large.json"
r=1
while [ "$r" -le "$rounds" ]; do
  # shellcheck disable=SC2086
  "$build/bench/jsonata/jsonata_compare" $inputs > "$tmp/ours.$r.jsonl"
  # shellcheck disable=SC2086
  PLUMA_SOURCE_DIR=$src node "$src/bench/jsonata/compare.js" $inputs > "$tmp/ref.$r.jsonl"
  r=$((r + 1))
done
python3 - "$tmp" "$rounds" <<'PY'
import json, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
def load(kind, r):
    return {(o["dataset"], o["expr"]): o["us"] for o in map(json.loads, open(f"{tmp}/{kind}.{r}.jsonl"))}
ours = [load("ours", r) for r in range(1, rounds + 1)]
ref = [load("ref", r) for r in range(1, rounds + 1)]
print(f"{rounds} interleaved rounds; per round each time is the best 20 ms batch; times are medians over rounds, speed-up = reference / ours per round")
print("| dataset | expression | ours (µs) | reference (µs) | speed-up min | median | max |")
print("|---|---|---:|---:|---:|---:|---:|")
worst = None
for key in ours[0]:
    o = [x[key] for x in ours]
    f = [x.get(key, float("nan")) for x in ref]
    ratios = [b / a if a > 0 else float("nan") for a, b in zip(o, f)]
    lo = min(ratios)
    if worst is None or lo < worst[0]:
        worst = (lo, key)
    print(f"| {key[0]} | `{key[1]}` | {statistics.median(o):.1f} | {statistics.median(f):.1f} "
          f"| {lo:.1f}x | {statistics.median(ratios):.1f}x | {max(ratios):.1f}x |")
if worst:
    print(f"lowest speed-up: {worst[0]:.2f}x ({worst[1][0]} `{worst[1][1]}`)")
PY
