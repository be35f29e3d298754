#!/usr/bin/env bash
# The framer on the 132.7 MB list of rows (1150000 rows under "rows" of an
# object), each root selector framed once per round by framing_rss, in
# interleaved rounds over one or more builds (to compare them); prints
# min/median/max of the time, the speed against simdjson's parse of the same
# bytes and the peak RSS against the input size.
#   bench/framing/selectors.sh [rounds] [build dir...]   (default 5 build/release)
set -euo pipefail
rounds=${1:-5}
shift || true
builds=("${@:-build/release}")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export PLUMA_BENCH_ROWS=${PLUMA_BENCH_ROWS:-1150000}
"${builds[0]}/bench/framing/framing_rss" --write-selected "$dir/selected.json"
"${builds[0]}/bench/framing/framing_rss" --write "$dir/rows.json"
# simdjson's parse of the document, from the benchmark of the first build.
simd=$("${builds[0]}/bench/framing/framing_bench" --benchmark_filter=BM_SimdjsonParse \
  --benchmark_format=csv 2>/dev/null | awk -F, '/BM_SimdjsonParse/ {print $3 / 1000}')
selectors=('' '$.rows' 'rows[score > 0]' '$.rows.{"id": id, "name": name}' '$sum(rows.score)')
out="$dir/results"
for ((r = 0; r < rounds; r++)); do
  for s in "${selectors[@]}"; do
    for b in "${builds[@]}"; do
      if [ -z "$s" ]; then line=$("$b/bench/framing/framing_rss" "$dir/rows.json")
      else line=$("$b/bench/framing/framing_rss" "$dir/selected.json" "$s"); fi
      t=$(sed -E 's/.* ([0-9.]+) s .*/\1/' <<<"$line")
      m=$(sed -E 's/.*peak RSS ([0-9.]+) MB.*/\1/' <<<"$line")
      printf '%s\t%s\t%s\t%s\n' "$b" "${s:-(none)}" "$t" "$m" >>"$out"
    done
  done
done
python3 - "$out" "$simd" <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
simd = float(sys.argv[2])
size = 132.657
print(f"simdjson parse: {simd:.3f} s ({size / simd:.0f} MB/s)")
print("build | selector | time min/median/max s | x simdjson (median) | peak RSS min/median/max MB | x body")
seen = []
for b, s, _, _ in rows:
    if (b, s) not in seen: seen.append((b, s))
for b, s in sorted(seen, key=lambda k: (k[1], k[0])):
    t = sorted(float(r[2]) for r in rows if (r[0], r[1]) == (b, s))
    m = sorted(float(r[3]) for r in rows if (r[0], r[1]) == (b, s))
    med = statistics.median(t)
    print(f"{b} | {s} | {t[0]:.3f}/{med:.3f}/{t[-1]:.3f} | {simd / med:.3f} | "
          f"{m[0]:.0f}/{statistics.median(m):.0f}/{m[-1]:.0f} | {statistics.median(m) / size:.2f}")
PY
