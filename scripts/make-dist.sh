#!/usr/bin/env bash
# Lays out a release build as the host installs it:
#   dist/<plugin id>/{plugin.json,pluma}  and  dist/bin/<tools>,
# with the spec schema and the example specs beside them (dist/schema,
# dist/examples/specs: the examples' "$schema" paths resolve there too).
# plugin.json is the one the build generated (id and version from CMake).
set -euo pipefail
build=$1
dist=$2
manifest="$build/src/pkg/plugin.json"
plugin_id=$(jq -er .id "$manifest")
plugin_dir="$dist/$plugin_id"
mkdir -p "$plugin_dir" "$dist/bin" "$dist/schema" "$dist/examples/specs"
install -m 0755 "$build/src/pkg/pluma" "$plugin_dir/pluma"
install -m 0644 "$manifest" "$plugin_dir/plugin.json"
install -m 0644 schema/spec.schema.json "$dist/schema/spec.schema.json"
install -m 0644 examples/specs/*.json "$dist/examples/specs/"
for tool in pluma-host pluma-jsonata; do
  bin=$(find "$build/tools" -maxdepth 3 -type f -name "$tool" -perm -u+x 2>/dev/null | head -n1 || true)
  if [ -n "$bin" ]; then install -m 0755 "$bin" "$dist/bin/$tool"; fi
done
echo "make-dist: $plugin_dir ready"
