#!/usr/bin/env bash
# Seed corpora for the fuzz targets, made from real encoder output with the ffmpeg command line
# (plus a few records written out by hand). Usage: fuzz/make-seeds.sh DIR
set -euo pipefail
out=${1:?usage: make-seeds.sh DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"/FuzzH264Rewrite "$out"/FuzzParameterSets "$out"/FuzzAudioSizes "$out"/FuzzSession \
  "$out"/FuzzPictureFacts

ff() { ffmpeg -nostdin -v error -y "$@"; }

# H.264 from libx264: the elementary stream, and each access unit in a file of its own.
ff -f lavfi -i testsrc=s=64x48:r=10:d=0.6 -c:v libx264 -preset ultrafast -bf 2 -f h264 "$work/es.h264"
ff -i "$work/es.h264" -c copy -f image2 "$work/au%03d.h264"
cp "$work"/au00[1-5].h264 "$out/FuzzH264Rewrite/"
head -c 4000 "$work/es.h264" > "$out/FuzzH264Rewrite/es-head.h264"
# Already behind 4-byte lengths: a delimiter, then a 300-byte unit whose length reads 00 00 01 2C.
{ printf '\x00\x00\x00\x02\x09\xf0\x00\x00\x01\x2c\x41\x9a'; head -c 298 "$work/au002.h264"; } \
  > "$out/FuzzH264Rewrite/length-prefixed"

# Parameter sets: the first access unit (SPS, PPS, SEI, IDR) and the avcC of an MP4 made from it.
head -c 1024 "$work/au001.h264" > "$out/FuzzParameterSets/annexb-first-au"
printf '\x01\x42\xc0\x1e\xff\xe1\x00\x07\x67\x42\xc0\x1e\x95\xa0\x50\x01\x00\x04\x68\xce\x3c\x80' \
  > "$out/FuzzParameterSets/avcc-worked-example"
printf '\x07\x00\x00\x00\x67\x42\xc0\x1e\x95\xa0\x50\x04\x00\x00\x00\x68\xce\x3c\x80' \
  > "$out/FuzzParameterSets/host-layout"

# AAC from FFmpeg's encoder (ADTS frames: the plug-in treats audio payloads as opaque bytes),
# behind the target's list header.
ff -f lavfi -i sine=f=440:r=48000:d=0.2 -c:a aac -f adts "$work/aac.raw"
{ printf '\x03\x00\x00\x64\x00\x00\x00\x32'; head -c 600 "$work/aac.raw"; } > "$out/FuzzAudioSizes/three-packets"
head -c 300 "$work/aac.raw" > "$out/FuzzAudioSizes/no-list"

# Sessions: register H.264 + AAC + SubRip, open MKV, extradata, frames made of real bytes.
{ printf '\x00\x00\x00\x20\x20\x01\x00\x10\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x01\x02'
  printf '\x02\x00\x00\x40'; head -c 64 "$work/au001.h264"
  printf '\x03\x00\x01\x00\x08\x00\x10\x00\x10\x05'; head -c 256 "$work/au002.h264"
  printf '\x04\x01\x00\x80\x01\x00\x20'; head -c 128 "$work/aac.raw"; } > "$out/FuzzSession/mkv-session"
{ printf '\x00\x03\x00\x10\x10\x01\x00\x10\x00\x00\x00\x00\x00\x00\x01\x00'
  printf '\x03\x00\x00\x20\x00'; head -c 32 "$work/au003.h264"; } > "$out/FuzzSession/mov-session"
# Picture facts: an H.264 key frame, and a ProRes frame whose header states 16:9 (byte 21).
cp "$work/au001.h264" "$out/FuzzPictureFacts/h264-key-frame"
ff -f lavfi -i testsrc=s=64x48:r=10:d=0.1 -c:v prores_ks -f image2 "$work/prores%03d.bin"
head -c 2048 "$work/prores001.bin" | python3 -c 'import sys; d=bytearray(sys.stdin.buffer.read()); d[21]=(d[21]&15)|0x30; sys.stdout.buffer.write(d)' \
  > "$out/FuzzPictureFacts/prores-16-9"
echo "seeds in $out"
