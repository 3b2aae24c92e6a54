#!/usr/bin/env bash
# Runs a command in a private mount namespace with its own tmpfs on /tmp and its own network
# namespace with only loopback, so that the literal /tmp socket paths and fixed ports of the
# programs never collide between test files or with the host. Needs root (CI runs as root);
# without it the command runs as it is and tests that need isolation skip themselves.
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! unshare -m -n true 2>/dev/null; then
    exec "$@"
fi
exec unshare -m -n --propagation private -- bash -c '
    mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
    ip link set lo up 2>/dev/null || true
    export GW_ISOLATED=1
    exec "$@"' isolate "$@"
