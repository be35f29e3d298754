#!/usr/bin/env bash
# Peak memory of the framer on a large list of rows: the whole document, and
# the same rows selected by a JSONata path and by a dot path.
#   bench/framing/run.sh [build dir]   (PLUMA_BENCH_ROWS rows, default 1000000)
set -euo pipefail
build=${1:-build/release}
rss="$build/bench/framing/framing_rss"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$rss" --write "$dir/rows.json"
"$rss" --write-selected "$dir/selected.json"
echo "rows, no selector:      $("$rss" "$dir/rows.json")"
echo "rows, selector \$.rows:  $("$rss" "$dir/selected.json" '$.rows')"
echo "rows, selector rows:    $("$rss" "$dir/selected.json" rows)"
