#!/usr/bin/env bash
# Builds and runs the whole test suite: the plain build, the ASan+UBSan build, the optimised
# build (built only, so that it stays buildable), and a short run of every fuzz target. Exits
# non-zero on the first failure.
#
# The wire tests spend most of their time waiting on the programs, so each later tree is built at
# the lowest priority while the tests of the tree before it run: the ASan+UBSan tree during the
# plain tests, the optimised and fuzz trees during the sanitizer tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
start=$(date +%s)
phase() { echo "== $* ($(($(date +%s) - start)) s)"; }

bash scripts/deps.sh

configure() { # dir, extra cmake args...
    local dir=$1; shift
    cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
}
build() { # dir, targets...
    local dir=$1; shift
    ninja -C "$root/$dir" -j "$jobs" "$@"
}
# A build in the background at the lowest priority, its output kept in the tree's
# background.log, which is shown when it fails.
background_build() { # dir, targets...
    local log=$root/$1/background.log
    (nice -n 19 ninja -C "$root/$1" -j "$jobs" "${@:2}" >"$log" 2>&1 || { cat "$log"; exit 1; }) &
}
# A failure ends the run: builds still going in the background end with it.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

configure build
configure build-asan -DGW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
configure build-release -DCMAKE_BUILD_TYPE=Release
configure build-fuzz -DGW_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

phase "plain build"
build build
phase "plain tests, sanitizer build beside them"
background_build build-asan
asan_build=$!
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
wait "$asan_build"

phase "sanitizer tests, release (-O3, what the benchmarks run) and fuzz builds beside them"
(background_build build-release; wait $!
 background_build build-fuzz fuzz_all; wait $!) &
others_build=$!
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs" --timeout 900)
wait "$others_build"

phase "fuzz runs"
bash scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-20}"
phase "done"
