#!/usr/bin/env bash
# Builds the gateway and runs it on this machine: the DSP simulator with two lines stands in for
# the board, the programs run against a scratch configuration store, and a short scene on the
# simulated handsets shows what happens. On a terminal it then keeps running until Ctrl-C, so that
# a person can drive the handsets with vpsim-ctl (the commands are printed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build

bin=$root/build
work=$(mktemp -d /tmp/voicegw-demo.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

export SYSCFG_DB=$work/syscfg.db
export SYSCFG_DEFAULTS=$root/etc/syscfg.defaults
export VPDSP_DEV=$work/dsp/vpdsp
syscfg=$bin/platform/syscfg/cmd/syscfg
ctl() { python3 "$bin/platform/vpsim/vpsim-ctl" "$work/dsp" "$@"; }
say() { printf '\n\033[1m== %s\033[m\n' "$*"; }

say "configuration store ($SYSCFG_DB), filled from $SYSCFG_DEFAULTS"
"$syscfg" list
"$syscfg" set DEMO_STARTED "$(date -u +%FT%TZ)"
echo "@version = $("$syscfg" get @version)"
echo "@lo_ip = $("$syscfg" get @lo_ip)"

say "DSP simulator: two lines in $work/dsp"
mkdir -p "$work/dsp"
# Each program's own pid is kept (its output goes through sed by process substitution), so that
# the clean-up ends the programs themselves.
"$bin/platform/vpsim/vpsim" --dir "$work/dsp" --lines 2 > >(sed 's/^/[vpsim] /') 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/dsp/vpsim.ctl" ] && break; sleep 0.05; done
ctl lines

qd_bin=""
for c in "$bin/qd/main/qd" "$bin/qd/qd"; do [ -x "$c" ] && qd_bin=$c && break; done
if [ -n "$qd_bin" ]; then
    say "media gateway qd on the simulated lines"
    "$qd_bin" --vpdsp-device="$work/dsp/vpdsp" > >(sed "s/^/[qd] /") 2>&1 &
    pids+=($!)
    sleep 0.5
fi

say "SIP agent vub (registrar from the store)"
"$bin/vub/vub" --syscfg > >(sed 's/^/[vub] /') 2>&1 &
pids+=($!)
sleep 0.5

say "a scene on the handsets"
for cmd in "hook 1 off" "key 1 2" "state 1" "play 1 tone:440" "hook 1 on" "state 1"; do
    printf '$ vpsim-ctl %s\n' "$cmd"
    ctl $cmd
done
say "what the programs asked of the DSP"
ctl log | head -20

if [ -t 0 ]; then
    say "running; drive the handsets from another terminal, for example:"
    echo "  python3 $bin/platform/vpsim/vpsim-ctl $work/dsp hook 1 off"
    echo "  python3 $bin/platform/vpsim/vpsim-ctl $work/dsp key 1 5"
    echo "  python3 $bin/platform/vpsim/vpsim-ctl $work/dsp state 1"
    echo "Ctrl-C ends the demo."
    wait
fi
