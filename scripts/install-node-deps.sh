#!/usr/bin/env bash
# Installs the npm packages exactly as locked: those the tests use
# (tests/node) and the browser libraries bundled into pluma-host's
# playground page (tools/pluma-host/ui). Never downloads a browser: the
# tests drive the Debian chromium.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export PUPPETEER_SKIP_DOWNLOAD=1
for dir in tests/node tools/pluma-host/ui; do
  cd "$root/$dir"
  if [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
    echo "install-node-deps: node packages present in $dir"
    continue
  fi
  echo "install-node-deps: npm ci in $dir"
  npm ci --no-audit --no-fund
done
