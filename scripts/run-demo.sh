#!/usr/bin/env bash
# The main job on its defaults: start a local request-echo server, point the
# plugin's two services at it, run one query per service through pluma-host
# as the dashboard host would, then a health check, and stop everything.
set -euo pipefail
dist=${1:-dist}
host="$dist/bin/pluma-host"
plugin=$(find "$dist" -mindepth 2 -maxdepth 2 -name plugin.json -printf '%h/pluma\n' | head -n1)

workdir=$(mktemp -d)
httpbin_pid=""
cleanup() {
  if [ -n "$httpbin_pid" ]; then kill "$httpbin_pid" 2>/dev/null || true; wait "$httpbin_pid" 2>/dev/null || true; fi
  rm -rf "$workdir"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
echo "== starting a local request-echo server on 127.0.0.1:$port"
/usr/bin/gunicorn --bind "127.0.0.1:$port" --workers 2 --log-level warning httpbin:app >"$workdir/httpbin.log" 2>&1 &
httpbin_pid=$!
for _ in $(seq 1 100); do
  if /usr/bin/python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/get', timeout=1)" 2>/dev/null; then break; fi
  sleep 0.1
done
export PLUMA_SERVER_URL_HTTPBIN="http://127.0.0.1:$port"
export PLUMA_SERVER_URL_POSTMAN_ECHO="http://127.0.0.1:$port"

echo "== handshake"
"$host" --plugin "$plugin" handshake

status=0
for service in httpbin postman_echo; do
  echo "== query: service $service"
  "$host" --plugin "$plugin" query --service "$service" || status=1
done
echo "== health"
"$host" --plugin "$plugin" health || status=1
exit $status
