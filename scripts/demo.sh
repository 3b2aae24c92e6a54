#!/usr/bin/env bash
# Builds the gateway and runs what it has so far in a scratch directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build
