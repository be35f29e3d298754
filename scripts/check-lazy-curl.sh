#!/usr/bin/env bash
# Checks that the executable keeps libcurl lazy: no direct libcurl
# dependency (the loader opens it on first use), no curl_* symbol left for
# the dynamic linker, and every curl_* entry point the libraries call
# defined by the loader's object. A library that starts calling an entry
# point the loader lacks links it from libcurl.so instead, and the
# executable silently maps libcurl's whole dependency tree at every start.
#
#   check-lazy-curl.sh <pluma> <curl_loader object> <library archive>...
set -euo pipefail
exe="$1"; loader="$2"; shift 2
fail=0

needed="$(readelf -d "$exe" | awk '/\(NEEDED\)/ {print $NF}' | tr -d '[]' | grep -i curl || true)"
if [ -n "$needed" ]; then
  echo "check-lazy-curl: $exe depends on $needed directly"; fail=1
fi

unresolved="$(nm -D --undefined-only "$exe" | awk '{print $NF}' | grep '^curl_' | sort -u || true)"
if [ -n "$unresolved" ]; then
  echo "check-lazy-curl: $exe leaves these to the dynamic linker:"; echo "$unresolved"; fail=1
fi

defined="$(nm --defined-only "$loader" | awk '$2 == "T" {print $3}' | grep '^curl_' | sort -u)"
used="$(for a in "$@"; do nm --undefined-only "$a" 2>/dev/null | awk '{print $NF}'; done | grep '^curl_' | sort -u || true)"
missing="$(comm -23 <(echo "$used") <(echo "$defined") | sed '/^$/d')"
if [ -n "$missing" ]; then
  echo "check-lazy-curl: the libraries call entry points $loader does not define:"; echo "$missing"; fail=1
fi

[ "$fail" = 0 ] && echo "check-lazy-curl: libcurl stays lazy ($(echo "$used" | wc -w) entry points)"
exit "$fail"
