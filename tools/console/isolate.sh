#!/usr/bin/env bash
# Runs a command in a mount namespace with a tmpfs of its own on /tmp and a network namespace with
# loopback only: root uses plain namespaces, any other user a user namespace. The tmpfs and
# everything the programs put there vanish with the namespace. A folder under /tmp that the
# command names with --out or --build (or the current folder) is bound back into the new /tmp. Without namespaces at all the command runs as it is (the console then removes what the
# programs made in /tmp).
set -euo pipefail
ns=(-m -n)
if [ "$(id -u)" -ne 0 ]; then ns=(-r -m -n); fi
if ! unshare "${ns[@]}" true 2>/dev/null; then
    echo "console: no private namespace here; running in this machine's /tmp" >&2
    exec env GW_ISOLATED=0 "$@" --no-isolate
fi
# The console's own source tree stays visible too (a checkout may lie under /tmp).
keep=("$PWD" "$(cd "$(dirname "$0")/../.." && pwd)")
prev=""
for a in "$@"; do
    case "$prev" in --out|--build) keep+=("$a") ;; esac
    case "$a" in --out=*|--build=*) keep+=("${a#*=}") ;; esac
    prev=$a
done
export GW_KEEP_DIRS
GW_KEEP_DIRS=$(for d in "${keep[@]}"; do realpath -m "$d"; done | grep '^/tmp/.' || true)
exec unshare "${ns[@]}" --propagation private -- bash -c '
    set -e
    if [ -n "$GW_KEEP_DIRS" ]; then
        stash=$(mktemp -d /run/gw-console.XXXXXX 2>/dev/null || mktemp -d /dev/shm/gw-console.XXXXXX)
        mount --rbind /tmp "$stash"
    fi
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    while read -r d; do
        [ -n "$d" ] || continue
        mkdir -p "$d" "$stash${d#/tmp}"
        mount --bind "$stash${d#/tmp}" "$d"
    done <<< "$GW_KEEP_DIRS"
    ip link set lo up
    export GW_ISOLATED=1
    exec "$@"' console "$@"
