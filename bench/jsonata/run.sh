#!/usr/bin/env bash
# Our JSONata engine against the reference implementation (compare.sh), for
# bench/run-all.sh: min/median/max speed-up per expression over
# JSONATA_ROUNDS (default 5) interleaved rounds.
# usage: bench/jsonata/run.sh [BUILD_DIR]
set -euo pipefail
exec sh "$(dirname "$0")/compare.sh" "$@"
