#!/usr/bin/env bash
# Synthesises the Strudel host's local sounds with sox and writes their sample map to
# public/samples/. Every sound is made here from oscillators and noise, so the interface
# ships no recordings of its own or anyone else's. -R fixes the noise generator's seed and
# -D turns dithering off, so the same sox writes the same files on every run.
# Needs sox with MP3 support (Debian: sox libsox-fmt-mp3).
set -euo pipefail
out=$(cd "$(dirname "$0")/.." && pwd)/public/samples
rm -rf "$out"
mkdir -p "$out"/{bd,sn,hh,cp,ho,cb,cr,rhodes,piano}
cd "$out"

wav() { sox -R -D -n -r 44100 -c 1 -b 16 "$@"; }
mp3() { local file=$1; shift; sox -R -D -n -r 44100 -c 1 -C 64 "$file" "$@"; }

# Kicks: a falling sine; the name's digits vary the start pitch and the decay.
wav bd/BD0075.WAV synth 0.45 sine 160:45 fade q 0 0.45 0.4 gain -2
wav bd/BD0050.WAV synth 0.35 sine 140:48 fade q 0 0.35 0.3 gain -2
wav bd/BD2550.WAV synth 0.40 sine 190:50 fade q 0 0.40 0.35 gain -2
wav bd/BD5050.WAV synth 0.30 sine 220:55 fade q 0 0.30 0.27 gain -2

# Snares: band-passed noise over a short tone.
snare() {
  local file=$1 len=$2 centre=$3
  sox -R -D -m \
    <(sox -R -D -n -r 44100 -c 1 -t sox - synth "$len" whitenoise vol 0.5 band "$centre" 1500 fade q 0 "$len" "$len") \
    <(sox -R -D -n -r 44100 -c 1 -t sox - synth "$len" sine 185 fade q 0 "$len" "$len") \
    -b 16 "$file" gain -3
}
snare sn/SD0050.WAV 0.20 1800
snare sn/SD0075.WAV 0.26 2000
snare sn/SD2550.WAV 0.22 2400
snare sn/SD5075.WAV 0.28 2800

# Hats and cymbals: high-passed noise of different lengths.
wav hh/HC00.WAV synth 0.06 whitenoise vol 0.5 highpass 7000 fade q 0 0.06 0.055 gain -4
wav hh/HC25.WAV synth 0.09 whitenoise vol 0.5 highpass 6500 fade q 0 0.09 0.085 gain -4
wav hh/HC50.WAV synth 0.12 whitenoise vol 0.5 highpass 6000 fade q 0 0.12 0.115 gain -4
wav ho/OH25.WAV synth 0.40 whitenoise vol 0.5 highpass 6000 fade q 0 0.40 0.38 gain -6
wav ho/OH50.WAV synth 0.55 whitenoise vol 0.5 highpass 5500 fade q 0 0.55 0.52 gain -6
wav cr/CY0050.WAV synth 1.2 whitenoise vol 0.5 highpass 4500 fade q 0 1.2 1.15 gain -8
wav cr/CY2575.WAV synth 1.6 pinknoise vol 0.5 highpass 3500 fade q 0 1.6 1.55 gain -8

# Clap: three quick noise bursts; rim shot: a click of tone and noise.
wav cp/CP.WAV synth 0.22 whitenoise vol 0.5 band 1200 800 vol 0.5 tremolo 60 100 fade q 0 0.22 0.18 gain -3
wav cp/RS.WAV synth 0.07 square 1700 vol 0.4 band 1700 600 fade q 0 0.07 0.065

# Cowbell: two detuned square tones.
sox -R -D -m \
  <(sox -R -D -n -r 44100 -c 1 -t sox - synth 0.3 square 540 fade q 0 0.3 0.28) \
  <(sox -R -D -n -r 44100 -c 1 -t sox - synth 0.3 square 800 fade q 0 0.3 0.28) \
  -b 16 cb/CB.WAV vol 0.4 band 800 600

# Electric-piano loop: a two-bar chord with tremolo.
sox -R -D -m \
  <(sox -R -D -n -r 44100 -c 1 -t sox - synth 2 sine 220 tremolo 4 40 fade q 0.02 2 0.4) \
  <(sox -R -D -n -r 44100 -c 1 -t sox - synth 2 sine 277.18 tremolo 4 40 fade q 0.02 2 0.4) \
  <(sox -R -D -n -r 44100 -c 1 -t sox - synth 2 sine 329.63 tremolo 4 40 fade q 0.02 2 0.4) \
  -C 64 rhodes/rhodes-loop.mp3 gain -3

# Piano: a plucked string per note, four notes an octave, named after the note.
notes=(A0 C1 Ds1 Fs1 A1 C2 Ds2 Fs2 A2 C3 Ds3 Fs3 A3 C4 Ds4 Fs4 A4 C5 Fs5 A5 C6 Ds6 Fs6 A6 C7 Ds7 Fs7 A7 C8)
declare -A pitch=([C]=0 [Ds]=3 [Fs]=6 [A]=9)
# Each sound lists its files in sample-index order.
map='{"_base":"/samples/"'
map+=',"bd":["bd/BD0075.WAV","bd/BD0050.WAV","bd/BD2550.WAV","bd/BD5050.WAV"]'
map+=',"sn":["sn/SD0050.WAV","sn/SD0075.WAV","sn/SD2550.WAV","sn/SD5075.WAV"]'
map+=',"hh":["hh/HC00.WAV","hh/HC25.WAV","hh/HC50.WAV"]'
map+=',"cp":["cp/CP.WAV","cp/RS.WAV"]'
map+=',"ho":["ho/OH25.WAV","ho/OH50.WAV"]'
map+=',"cb":["cb/CB.WAV"]'
map+=',"cr":["cr/CY0050.WAV","cr/CY2575.WAV"]'
map+=',"rhodes":["rhodes/rhodes-loop.mp3"]'
piano=''
for note in "${notes[@]}"; do
  name=${note%%[0-9]*}
  octave=${note#"$name"}
  midi=$(( (octave + 1) * 12 + ${pitch[$name]} ))
  mp3 "piano/${note}v8.mp3" synth 1.2 pluck %$((midi - 69)) fade q 0 1.2 0.6 gain -3
  piano+="${piano:+,}\"$note\":\"piano/${note}v8.mp3\""
done
map+=",\"piano\":{$piano}}"
printf '%s\n' "$map" | python3 -m json.tool --indent 2 > strudel.json
