#!/usr/bin/env bash
# Benchmark corpus, made with the ffmpeg command line into DIR (never committed):
#   hd.mp4       1080p25 H.264 (libx264, 60 s, about 8 Mb/s) + AAC stereo 48 kHz: the synthetic
#                test pattern
#   noisy.mp4    the same with camera-like content: the pattern under moving sensor noise
#                (grain that changes every frame, as a camera's does), so that the encoder's
#                output looks like what hosts hand over from real footage
#   long720.mp4  720p25, 10 minutes, camera-like, about 3 Mb/s + AAC: a long recording
#   small.mp4    320x240 H.264, 15,000 frames, + AAC stereo 48 kHz
#   uhd10.mp4    2160p25 HEVC Main 10 (libx265, 20 s, about 20 Mb/s), camera-like as noisy.mp4,
#                + AAC stereo 48 kHz
# Encoders run with 4 threads (x265: a pool of 4): the machine may be shared.
# Usage: bench/make-corpus.sh DIR
set -euo pipefail
dir=${1:?usage: make-corpus.sh DIR}
mkdir -p "$dir"
ff() { ffmpeg -nostdin -v error -y "$@"; }
x264=(-c:v libx264 -threads 4 -preset veryfast -bf 2 -g 50)
grain="noise=alls=14:allf=t+u"
if [ ! -s "$dir/hd.mp4" ]; then
  ff -f lavfi -i "testsrc2=s=1920x1080:r=25:d=60" -f lavfi -i "sine=f=440:r=48000:d=60" -ac 2 \
     "${x264[@]}" -b:v 8M -maxrate 8M -bufsize 16M -c:a aac -b:a 128k "$dir/hd.mp4"
fi
if [ ! -s "$dir/noisy.mp4" ]; then
  ff -f lavfi -i "testsrc2=s=1920x1080:r=25:d=60,$grain" -f lavfi -i "anoisesrc=r=48000:d=60:a=0.1" -ac 2 \
     "${x264[@]}" -b:v 8M -maxrate 8M -bufsize 16M -c:a aac -b:a 128k "$dir/noisy.mp4"
fi
if [ ! -s "$dir/long720.mp4" ]; then
  ff -f lavfi -i "testsrc2=s=1280x720:r=25:d=600,$grain" -f lavfi -i "anoisesrc=r=48000:d=600:a=0.1" -ac 2 \
     "${x264[@]}" -b:v 3M -maxrate 3M -bufsize 6M -c:a aac -b:a 128k "$dir/long720.mp4"
fi
if [ ! -s "$dir/small.mp4" ]; then
  ff -f lavfi -i "testsrc2=s=320x240:r=25:d=600" -f lavfi -i "sine=f=440:r=48000:d=600" -ac 2 \
     "${x264[@]}" -b:v 300k -c:a aac -b:a 96k "$dir/small.mp4"
fi
if [ ! -s "$dir/uhd10.mp4" ]; then
  ff -f lavfi -i "testsrc2=s=3840x2160:r=25:d=20,$grain" -f lavfi -i "anoisesrc=r=48000:d=20:a=0.1" -ac 2 \
     -pix_fmt yuv420p10le -c:v libx265 -preset superfast -g 50 -x265-params "pools=4:frame-threads=2:log-level=error" \
     -b:v 20M -maxrate 20M -bufsize 40M -tag:v hvc1 -c:a aac -b:a 128k "$dir/uhd10.mp4"
fi
ls -la "$dir"
