#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build-release
for b in build-release/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== $b"
    "$b" "$@"
done
