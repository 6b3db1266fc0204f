#!/usr/bin/env bash
# Sets everything up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh "$@"
ctest --test-dir "${KIV_BUILD_DIR:-build}" --output-on-failure -j2 --timeout 300
