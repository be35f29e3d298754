#!/usr/bin/env bash
# End-to-end load, fault and soak runs of the pluma executable.
#
#   bench/e2e/run.sh <release build dir> [sanitizer build dir]
#   bench/e2e/run.sh floor [release build dir, default build/release]
#     (the floor mode alone; its last line is "floor ratio c=64: ...")
#   bench/e2e/run.sh proxy-floor [release build dir, default build/release]
#     (the proxy-floor mode alone; its last line is "proxy floor ratio c=16: ...")
#
# Starts a local nginx on free 127.0.0.1 ports (a fixed ~1 KiB echo-style
# answer at /get, a 503 HTML page, a self-signed HTTPS server) from a
# generated configuration in a temporary directory, then runs the driver:
#   load      one release plugin, 100 data sources x 64 callers
#   load-tls  the same over HTTPS, each data source trusting the self-signed certificate
#   faults    six release plugins side by side, one per upstream fault
#   soak      the sanitizer build under load and faults; its log must hold no report
#   floor     the plugin against floor_plugin (same framework, one libcurl GET per
#             query, no framing) in interleaved rounds at 1, 16, 64 and 256
#             callers (E2E_FLOOR_SECONDS per run, default 5; E2E_FLOOR_ROUNDS, default 5;
#             E2E_FLOOR_PLUGIN replaces the floor, e.g. by another build's pluma to compare builds;
#             E2E_FLOOR_CACHE_TTL, e.g. 5m, caches the plugin's answers: its calls are then cache hits;
#             allocations per call of both sides come from bench/e2e/liballoc_counter.so, preloaded,
#             when the build has it; E2E_FLOOR_ALLOCS=0 leaves it out)
#   proxy-floor  the same through the secure SOCKS proxy of the proxy tests (stunnel server
#             with a verified client certificate in front of a SOCKS5 server with
#             user/password): the plugin's data sources enable the proxy, the floor's
#             GETs go through a local stunnel client with the same client certificate;
#             at 1, 16 and 64 callers (E2E_PROXY_FLOOR_LEVELS, default 1,16,64;
#             E2E_PROXY_FLOOR_DATASOURCES, default 100; E2E_PROXY_FLOOR_SECONDS per run,
#             default 3, after E2E_PROXY_FLOOR_WARMUP seconds, default 4, that open the
#             tunnels; E2E_FLOOR_ROUNDS); skipped when stunnel4 or a SOCKS5 server is missing
#   memory    one release plugin answers a 115 MB body three times; its RSS must
#             come back within 50 MiB of the level before each call within 5 s
# Not a mode of this script: build/release/bench/e2e/answer_limits <pluma> <mode>
# (concurrent: peak RSS of 20 concurrent 2.5 MB answers; deadline: time from a
# 1.5 s deadline until the plugin's CPU stops rising; sigterm: time to exit on
# SIGTERM while framing; --rounds N, min/median/max; see its header).
# Environment: E2E_DURATION (seconds per run, default 60), E2E_MODES (default
# "load load-tls faults soak floor proxy-floor memory"), E2E_CALLERS (default 64), E2E_DATASOURCES (data
# sources of the load modes, default 100), E2E_MAX_FDS (the load modes fail when the plugin ever holds more
# descriptors than this; unset: no bound), E2E_ASAN_DIR (default
# build/asan; configured and its pluma target built when needed), E2E_PLUGIN (the
# plugin executable, default the build's).
# `make soak` runs the load mode on the sanitizer tree itself
# (bench/e2e/run.sh build/asan with E2E_MODES=load E2E_CALLERS=1000): the
# load check then also fails on any sanitizer report of the plugin.
# Everything it starts is stopped by pid.
set -uo pipefail

fail() { echo "e2e: $*" >&2; exit 1; }

only_floor=""
if [ "${1:-}" = floor ] || [ "${1:-}" = proxy-floor ]; then
  only_floor=$1
  shift
  set -- "${1:-build/release}"
fi
release=${1:-}
[ -n "$release" ] || fail "usage: bench/e2e/run.sh <release build dir> [sanitizer build dir]"
asan=${2:-${E2E_ASAN_DIR:-build/asan}}
# Paths are taken relative to the caller's directory; the sanitizer build is
# configured from the repository root.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[ -d "$release" ] || fail "$release is not a directory"
release=$(cd "$release" && pwd)
case $asan in /*) ;; *) asan="$PWD/$asan" ;; esac
duration=${E2E_DURATION:-60}
modes=${E2E_MODES:-load load-tls faults soak floor proxy-floor memory}
[ -n "$only_floor" ] && modes=$only_floor
callers=${E2E_CALLERS:-64}
datasources=${E2E_DATASOURCES:-100}
max_fds=${E2E_MAX_FDS:-}

driver="$release/bench/e2e/e2e_driver"
plugin=${E2E_PLUGIN:-$release/src/pkg/pluma}
nginx=$(command -v nginx || true)
[ -n "$nginx" ] || nginx=/usr/sbin/nginx
[ -x "$nginx" ] || fail "nginx is missing (Debian package nginx; scripts/install-deps.sh installs it)"
command -v openssl >/dev/null || fail "openssl is missing (Debian package openssl)"
[ -x "$driver" ] || fail "$driver is missing: build the release tree first (cmake --build $release --target e2e_driver)"
[ -x "$plugin" ] || fail "$plugin is missing: build the release tree first (cmake --build $release --target pluma)"

work=$(mktemp -d /tmp/pluma-e2e-bench-XXXXXX)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

mkdir -p "$work/www" "$work/tmp"
"$driver" answer-body >"$work/www/get" || fail "driver does not run"
chmod -R a+rX "$work/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1 || fail "openssl cannot make a self-signed certificate"

good=$("$driver" free-port); html=$("$driver" free-port); tls=$("$driver" free-port); restart=$("$driver" free-port)
temp_paths="client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy; fastcgi_temp_path $work/tmp/fcgi;
  uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;"
get_location="location = /get { default_type application/json; root $work/www; }"

cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  $temp_paths
  server { listen 127.0.0.1:$good; $get_location }
  server { listen 127.0.0.1:$html; location / { return 503; } }
  server {
    listen 127.0.0.1:$tls ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    $get_location
  }
}
CONF
# The upstream that the fault run kills and starts again: one process, so
# a SIGKILL by pid takes all of it down.
cat >"$work/restart.conf" <<CONF
daemon off;
master_process off;
pid $work/restart.pid;
error_log $work/restart-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  $temp_paths
  server { listen 127.0.0.1:$restart; $get_location }
}
CONF

"$nginx" -q -e "$work/nginx-early.log" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do port_open "$good" && port_open "$tls" && break; sleep 0.1; done
port_open "$good" || fail "nginx did not start: $(cat "$work"/nginx-*.log 2>/dev/null)"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start (shared machine: figures vary with other work)"
echo "plugin: $plugin"
status=0
for mode in $modes; do
  case $mode in
    load)
      "$driver" load --plugin "$plugin" --upstream "http://127.0.0.1:$good" --duration "$duration" --callers "$callers" \
        --datasources "$datasources" ${max_fds:+--max-fds "$max_fds"} || status=1
      ;;
    load-tls)
      "$driver" load --plugin "$plugin" --upstream "https://127.0.0.1:$tls" --trust "$work/cert.pem" \
        --duration "$duration" --callers "$callers" --datasources "$datasources" ${max_fds:+--max-fds "$max_fds"} || status=1
      ;;
    faults)
      "$driver" faults --plugin "$plugin" --healthy "http://127.0.0.1:$good" \
        --html-5xx "http://127.0.0.1:$html" --tls-plain "https://127.0.0.1:$good" \
        --tls-self-signed "https://127.0.0.1:$tls" --nginx "$nginx" --restart-config "$work/restart.conf" \
        --restart-port "$restart" --duration "$duration" --callers "$callers" || status=1
      ;;
    soak)
      if [ ! -f "$asan/build.ninja" ]; then
        echo "== configuring the sanitizer build in $asan"
        cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DPLUMA_SANITIZE=ON -DPLUMA_BENCH=OFF >/dev/null \
          || fail "cannot configure the sanitizer build in $asan"
      fi
      echo "== building pluma in the sanitizer build $asan"
      cmake --build "$asan" --target pluma >"$work/asan-build.log" 2>&1 \
        || { tail -20 "$work/asan-build.log"; fail "cannot build pluma in $asan"; }
      ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$driver" soak --plugin "$asan/src/pkg/pluma" --upstream "http://127.0.0.1:$good" \
        --duration "$duration" --callers "$callers" || status=1
      ;;
    floor)
      counter="$release/bench/e2e/liballoc_counter.so"
      [ "${E2E_FLOOR_ALLOCS:-1}" != 0 ] && [ -f "$counter" ] || counter=""
      "$driver" floor --plugin "$plugin" --floor "${E2E_FLOOR_PLUGIN:-$release/bench/e2e/floor_plugin}" --upstream "http://127.0.0.1:$good" \
        --duration "${E2E_FLOOR_SECONDS:-5}" --rounds "${E2E_FLOOR_ROUNDS:-5}" \
        ${E2E_FLOOR_CACHE_TTL:+--plugin-cache "$E2E_FLOOR_CACHE_TTL"} ${counter:+--alloc-counter "$counter"} || status=1
      ;;
    proxy-floor)
      "$driver" proxy-floor --plugin "$plugin" --floor "${E2E_FLOOR_PLUGIN:-$release/bench/e2e/floor_plugin}" \
        --upstream "http://127.0.0.1:$good" --duration "${E2E_PROXY_FLOOR_SECONDS:-3}" --warmup "${E2E_PROXY_FLOOR_WARMUP:-4}" \
        --rounds "${E2E_FLOOR_ROUNDS:-5}" --levels "${E2E_PROXY_FLOOR_LEVELS:-1,16,64}" \
        --datasources "${E2E_PROXY_FLOOR_DATASOURCES:-100}" || status=1
      ;;
    memory)
      "$release/bench/e2e/answer_memory" "$plugin" --mb 115 --rounds 3 || status=1
      ;;
    *) fail "unknown mode $mode (load, load-tls, faults, soak, floor, proxy-floor, memory)" ;;
  esac
  [ -n "$only_floor" ] && exit $status  # the ratio line stays the last one
  echo "load average after $mode: $(cut -d' ' -f1-3 /proc/loadavg)"
done
[ $status -eq 0 ] && echo "e2e: all checks passed" || echo "e2e: some checks FAILED" >&2
exit $status
