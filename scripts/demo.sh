#!/usr/bin/env bash
# Builds the gateway and runs it on this machine: the DSP simulator with two lines stands in for
# the board, qd runs on them, kamailio is the registrar and proxy, and vub runs two lines
# (numbers 1001 and 1002) registered there. The console (tools/console) is the UI of both lines
# and the hand on their handsets: it plays a scene in which line 1 calls line 2, then, on a
# terminal, takes a person's commands until Ctrl-C or quit. Everything runs in a private /tmp and
# network namespace; nothing is left behind.
#
#   bash scripts/demo.sh [--codec ulaw|alaw|g729] [--scene FILE] [console options]
#
# DEMO_BUILD names another build tree than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${DEMO_BUILD:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build"

args=(--build "$build" --out "$build/demo")
case " $* " in *" --scene "*|*" --scene="*) ;; *) args+=(--scene etc/demo/scene.txt) ;; esac
if [ -t 0 ]; then args+=(--interactive); fi
exec python3 tools/console/console.py "${args[@]}" "$@"
