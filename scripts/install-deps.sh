#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: only missing packages are installed, apt-get update runs at most once.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libcurl4-openssl-dev libssl-dev openssl
  libsimdjson-dev libre2-dev libjq-dev libonig-dev jq
  libxml2-dev
  libflatbuffers-dev flatbuffers-compiler
  libgoogle-perftools-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-httpbin gunicorn
  libcli11-dev libvalijson-dev nlohmann-json3-dev
  microsocks stunnel4 nginx prometheus prometheus-alertmanager influxdb wrk
  nodejs npm chromium
  dante-server libnss-wrapper
  clang libclang-rt-14-dev
  docker-registry etcd-server
  libhiredis-dev redis-server redis-tools
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done

# nodejs from another repository may bundle npm; accept a working npm command.
if [[ " ${missing[*]-} " == *" npm "* ]] && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
if [[ " ${missing[*]-} " == *" nodejs "* ]] && command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
read -r -a missing <<<"${missing[*]-}"

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
cmd=(apt-get install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "install-deps: not root and no sudo; run as root:" >&2
  echo "  apt-get update && ${cmd[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update
"${SUDO[@]}" "${cmd[@]}"
echo "install-deps: done"
