#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed time, in parallel, each from its seed corpus.
#   scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
secs=${2:-20}
targets=$(cat "$dir/fuzz-targets.txt" 2>/dev/null || true)
if [ -z "$targets" ]; then
    echo "fuzz: no targets"
    exit 0
fi
pids=()
names=()
for t in $targets; do
    work=$(mktemp -d)
    seeds=fuzz/corpus/$t
    [ -d "$seeds" ] && cp -r "$seeds/." "$work/"
    (
        "$dir/fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 \
            "$work" >"$dir/fuzz-$t.log" 2>&1
        rc=$?
        rm -rf "$work"
        exit $rc
    ) &
    pids+=($!)
    names+=("$t")
done
failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz: ${names[$i]} ok"
    else
        echo "fuzz: ${names[$i]} FAILED"
        tail -n 40 "$dir/fuzz-${names[$i]}.log"
        failed=1
    fi
done
exit $failed
