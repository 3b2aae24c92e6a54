#!/usr/bin/env bash
# Builds and runs the whole test suite: the plain build, the ASan+UBSan build, the optimised
# build (built only, so that it stays buildable), and a short run of every fuzz target. Exits
# non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/deps.sh

build() { # dir, extra cmake args...
    local dir=$1; shift
    cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
    ninja -C "$root/$dir" -j "$jobs" ${GW_TARGET:-}
}

echo "== plain build"
build build
echo "== plain tests"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== sanitizer build"
build build-asan -DGW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== sanitizer tests"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs" --timeout 900)

echo "== release build (-O3, what the benchmarks run)"
build build-release -DCMAKE_BUILD_TYPE=Release

echo "== fuzz build"
GW_TARGET=fuzz_all build build-fuzz -DGW_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
echo "== fuzz runs"
bash scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-20}"
