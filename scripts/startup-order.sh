#!/usr/bin/env bash
# Rewrites src/pkg/startup_order.ld, the layout of the code pluma runs from
# exec to its first calls, from callgrind profiles of a release build:
#   1. exec to the handshake (the idle plugin), first in the layout;
#   2. a whole run of bench/e2e/idle_memory (handshake, a first CheckHealth
#      and QueryData, Shutdown), for what the first calls add.
# Run it after changes that move much start-up code (new static initialisers,
# new libraries, a new gRPC or protobuf), rebuild, and compare
# bench/e2e/idle_memory before and after. Needs valgrind (Debian package).
#
#   scripts/startup-order.sh [release build dir, default build/release]
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$build/src/pkg/pluma
command -v valgrind >/dev/null || { echo "startup-order: needs valgrind (apt-get install valgrind)" >&2; exit 1; }
cmake --build "$build" --target pluma idle_memory >/dev/null
[ -f "$exe" ] && [ -f "$build/src/pkg/pluma.map" ] || { echo "startup-order: $build is no release build" >&2; exit 1; }
exe=$(realpath "$exe")
work=$(mktemp -d /tmp/pluma-startup-order-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Copy the map: the relink below rewrites it.
cp "$build/src/pkg/pluma.map" "$work/pluma.map"
callgrind=(valgrind --tool=callgrind --dump-instr=yes --compress-pos=no --compress-strings=no)

# 1. Exec to the handshake: dump once the handshake line is out.
vantora_plugin_type=datasource "${callgrind[@]}" --callgrind-out-file="$work/idle.%p" "$exe" \
  >"$work/handshake" 2>"$work/idle.log" &
pid=$!
for _ in $(seq 600); do
  [ -s "$work/handshake" ] && break
  sleep 0.1
done
[ -s "$work/handshake" ] || { echo "startup-order: no handshake under valgrind" >&2; exit 1; }
sleep 1
callgrind_control -d "$pid" >/dev/null 2>&1
for _ in $(seq 300); do
  ls "$work"/idle.*.1 >/dev/null 2>&1 && [ -s "$(ls "$work"/idle.*.1 | head -n1)" ] && break
  sleep 0.1
done
sleep 1
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
pid=""
idle=$(ls "$work"/idle.*.1 | head -n1)

# 2. The first calls, through the benchmark that measures them.
cat >"$work/pluma" <<EOF
#!/bin/sh
exec ${callgrind[*]} --callgrind-out-file=$work/calls.%p "$exe" "\$@" 2>>$work/calls.log
EOF
chmod +x "$work/pluma"
"$build/bench/e2e/idle_memory" "$work/pluma" --runs 1 --settle-ms 0 >"$work/idle_memory.log" \
  || { cat "$work/idle_memory.log" >&2; echo "startup-order: the first calls failed under valgrind" >&2; exit 1; }
calls=$(ls "$work"/calls.* | grep -v '\.log$' | head -n1)

python3 "$root/scripts/startup_order.py" "$work/pluma.map" "$exe" "$root/src/pkg/startup_order.ld" "$idle" "$calls"
