#!/usr/bin/env bash
# Lays out a release build as the host installs it:
#   dist/vantora-pluma-datasource/{plugin.json,pluma}  and  dist/bin/<tools>
set -euo pipefail
build=$1
dist=$2
plugin_dir="$dist/vantora-pluma-datasource"
mkdir -p "$plugin_dir" "$dist/bin"
install -m 0755 "$build/src/pkg/pluma" "$plugin_dir/pluma"
install -m 0644 src/pkg/plugin.json "$plugin_dir/plugin.json"
for tool in pluma-host pluma-jsonata; do
  bin=$(find "$build/tools" -maxdepth 3 -type f -name "$tool" -perm -u+x 2>/dev/null | head -n1 || true)
  if [ -n "$bin" ]; then install -m 0755 "$bin" "$dist/bin/$tool"; fi
done
echo "make-dist: $plugin_dir ready"
