#!/usr/bin/env bash
# Installs the npm packages the tests use, exactly as locked.
set -euo pipefail
cd "$(dirname "$0")/../tests/node"
if [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
  echo "install-node-deps: node packages present"
  exit 0
fi
echo "install-node-deps: npm ci in tests/node"
npm ci --no-audit --no-fund
