#!/usr/bin/env bash
# Runs the benchmarks and the whole-process comparison, and writes bench/RESULTS.md.
# The corpus is made in $MSFF_BENCH_CORPUS (default /dev/shm/msff-bench, a tmpfs), never committed.
# MSFF_JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
export MSFF_BENCH_CORPUS=${MSFF_BENCH_CORPUS:-/dev/shm/msff-bench}
bash scripts/deps.sh build bench
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMSFF_BUILD_BENCH=ON -DMSFF_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"${MSFF_JOBS:-$(nproc)}" --target msff_bench msff_modes_bench msmux
bash bench/make-corpus.sh "$MSFF_BENCH_CORPUS" >/dev/null

out=build-bench/results
mkdir -p "$out"
# What else the machine ran: the load average at the start and at the end of the run.
echo "start $(cut -d' ' -f1-3 /proc/loadavg) $(nproc)" > "$out/load.txt"
# Repetitions of all benchmarks run in random order, so that a plug-in row and its floor row see
# the same load on a shared machine rather than minutes apart.
# The holding rows measured alone (holding/...) are for looking into a change; RESULTS.md shows the
# paired ones. Leaving them out gives back some of the time the 4K input takes.
./build-bench/bin/msff_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true --benchmark_filter='-^holding/' \
  --benchmark_out="$out/bench.json" --benchmark_out_format=json 2>/dev/null | grep -v '^x265'

./build-bench/bin/msff_modes_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out/modes.json" --benchmark_out_format=json 2>/dev/null | grep -v '^x265'

dir=$MSFF_BENCH_CORPUS
msmux=$PWD/build-bench/bin/msmux
for input in hd noisy long720 uhd10; do
  in=$dir/$input.mp4
  runs=10
  [ "$input" = long720 ] && runs=5  # 10 minutes of 720p: each command reads and writes 235 MB
  for container in mp4 mov mkv; do
    extra=()
    [ "$container" = mkv ] && extra=("mkvmerge -q -o $dir/peer.mkv $in")
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$out/$input-$container.json" \
      "$msmux remux -y $in $dir/msmux.$container" \
      "ffmpeg -nostdin -v error -y -i $in -map 0 -c copy $dir/ffmpeg.$container" "${extra[@]}"
  done
done
rm -f "$dir/msmux.mp4" "$dir/msmux.mov" "$dir/msmux.mkv" "$dir/ffmpeg.mp4" "$dir/ffmpeg.mov" "$dir/ffmpeg.mkv"
in=$dir/hd.mp4
: > "$out/memory.txt"
for command in "$msmux remux -y $in $dir/msmux.mkv" "ffmpeg -nostdin -v error -y -i $in -map 0 -c copy $dir/ffmpeg.mkv" \
               "mkvmerge -q -o $dir/peer.mkv $in"; do
  /usr/bin/time -v -o "$out/time.txt" $command >/dev/null 2>&1
  kb=$(awk '/Maximum resident/ {print $6}' "$out/time.txt")
  label=$(echo "$command" | sed "s|$PWD/build-bench/bin/||; s|$dir/||g")
  echo "$label $kb" >> "$out/memory.txt"
done
echo "end $(cut -d' ' -f1-3 /proc/loadavg) $(nproc)" >> "$out/load.txt"
python3 bench/report.py "$out/bench.json" "$out" "$out/memory.txt" bench/RESULTS.md "bash scripts/bench.sh" \
  "$out/modes.json"
cat bench/RESULTS.md
