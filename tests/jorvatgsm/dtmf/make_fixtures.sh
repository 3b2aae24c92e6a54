#!/bin/sh
# Makes the A-law test recordings (8 kHz, one byte a sample) of the DTMF detector's tests with sox.
# Each key: 100 ms of its two tones (each 9 dB below full scale, mixed) and 100 ms of silence.
set -e
cd "$(dirname "$0")"
row() { case $1 in 1|2|3|A) echo 697;; 4|5|6|B) echo 770;; 7|8|9|C) echo 852;; *) echo 941;; esac; }
col() { case $1 in 1|4|7|'*') echo 1209;; 2|5|8|0) echo 1336;; 3|6|9|'#') echo 1477;; *) echo 1633;; esac; }
keys() {
    out=$1; shift
    parts=""
    i=0
    for k in "$@"; do
        sox -n -r 8000 -c 1 -e a-law -b 8 "part$i.al" synth 0.1 sine "$(row "$k")" \
            synth 0.1 sine mix "$(col "$k")" gain -9 pad 0 0.1
        parts="$parts part$i.al"
        i=$((i + 1))
    done
    cat $parts > "$out"
    rm -f $parts
}
keys keys16.al 1 2 3 A 4 5 6 B 7 8 9 C '*' 0 '#' D
keys seq_1234hash.al 1 2 3 4 '#'
# One second of pink noise, and a vowel-like buzz: a 120 Hz sawtooth through two formant filters.
sox -n -r 8000 -c 1 -e a-law -b 8 noise.al synth 1 pinknoise gain -6
sox -n -r 8000 -c 1 -e a-law -b 8 buzz.al synth 1 sawtooth 120 bandpass 700 300h \
    bandpass 1200 300h gain -n -6
