#!/usr/bin/env bash
# Benchmark corpus, made with the ffmpeg command line into DIR (never committed):
#   hd.mp4     1080p25 H.264 (libx264, 60 s, about 8 Mb/s) + AAC stereo 48 kHz
#   small.mp4  320x240 H.264, 15,000 frames, + AAC stereo 48 kHz
# Usage: bench/make-corpus.sh DIR
set -euo pipefail
dir=${1:?usage: make-corpus.sh DIR}
mkdir -p "$dir"
ff() { ffmpeg -nostdin -v error -y "$@"; }
if [ ! -s "$dir/hd.mp4" ]; then
  ff -f lavfi -i "testsrc2=s=1920x1080:r=25:d=60" -f lavfi -i "sine=f=440:r=48000:d=60" -ac 2 \
     -c:v libx264 -preset veryfast -b:v 8M -maxrate 8M -bufsize 16M -bf 2 -g 50 -c:a aac -b:a 128k "$dir/hd.mp4"
fi
if [ ! -s "$dir/small.mp4" ]; then
  ff -f lavfi -i "testsrc2=s=320x240:r=25:d=600" -f lavfi -i "sine=f=440:r=48000:d=600" -ac 2 \
     -c:v libx264 -preset veryfast -b:v 300k -bf 2 -g 50 -c:a aac -b:a 96k "$dir/small.mp4"
fi
ls -la "$dir"
