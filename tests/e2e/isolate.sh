#!/usr/bin/env bash
# Runs a command in a private mount namespace with its own tmpfs on /tmp and its own network
# namespace with only loopback, so that the literal /tmp socket paths and fixed ports of the
# programs never collide between test files or with the host. Needs root (CI runs as root);
# without it the command runs as it is and tests that need isolation skip themselves.
#
# The source and build trees (GW_SOURCE_DIR, GW_BINARY_DIR) stay visible when they lie under /tmp:
# the old /tmp is bound aside first and those folders are bound back into the new one.
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! unshare -m -n true 2>/dev/null; then
    exec "$@"
fi
exec unshare -m -n --propagation private -- bash -c '
    set -e
    keep=()
    for d in "${GW_SOURCE_DIR:-}" "${GW_BINARY_DIR:-}"; do
        [ -n "$d" ] || continue
        d=$(realpath -m "$d")
        case "$d" in /tmp/*) keep+=("$d") ;; esac
    done
    if ((${#keep[@]})); then
        stash=/run/gw-isolate
        mkdir -p "$stash"
        mount --bind /tmp "$stash"
    fi
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    for d in "${keep[@]}"; do
        mkdir -p "$d"
        mount --bind "$stash${d#/tmp}" "$d"
    done
    ip link set lo up 2>/dev/null || true
    export GW_ISOLATED=1
    exec "$@"' isolate "$@"
