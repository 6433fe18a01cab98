#!/usr/bin/env bash
# Installs, only when missing, the Debian packages (Debian 12 or 13) of the sets named:
#   build  compiler, cmake, pkg-config and FFmpeg's development files: enough for the plug-in,
#          msmux and the demo
#   test   the tests: GoogleTest, clang (the second compiler), and the readers the tests check
#          files with (ffmpeg, mkvtoolnix, mediainfo, GStreamer, libass, chromium), valgrind, and
#          groff and man for the man page, strace
#   fuzz   clang with the sanitizer and libFuzzer runtime of its own version, ffmpeg for the seeds
#   bench  Google Benchmark, hyperfine, GNU time, and the command-line peers it compares against
#   root   debootstrap, for scripts/test-in-root.sh
# Usage: scripts/deps.sh [SET...]   (default: build)
# Needs root or sudo; without either it prints the command to run as root and fails.
set -euo pipefail

packages_of() {
  case $1 in
    build) echo g++ make cmake pkg-config libavformat-dev libavcodec-dev libavutil-dev ;;
    test)
      echo libgtest-dev libgmock-dev clang ffmpeg mkvtoolnix mediainfo libass-dev \
        gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav \
        chromium valgrind groff-base man-db strace
      ;;
    fuzz) echo clang "$(clang_runtime)" ffmpeg ;;
    bench) echo libbenchmark-dev hyperfine time python3 ffmpeg mkvtoolnix ;;
    root) echo debootstrap ;;
    *)
      echo "deps: unknown set '$1' (sets: build test fuzz bench root)" >&2
      return 1
      ;;
  esac
}

# The sanitizer and libFuzzer runtime must be the one of the installed clang's own version
# (libclang-rt-14-dev on Debian 12, libclang-rt-19-dev on Debian 13). Without clang yet, Debian's
# unversioned libclang-rt-dev comes with the clang package of the same release.
clang_runtime() {
  if command -v clang >/dev/null; then
    local version
    version=$(clang -dumpversion)
    echo "libclang-rt-${version%%.*}-dev"
  else
    echo libclang-rt-dev
  fi
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(build)
missing=()
for set in "${sets[@]}"; do
  list=$(packages_of "$set")
  for pkg in $list; do
    installed "$pkg" || [[ " ${missing[*]} " == *" $pkg "* ]] || missing+=("$pkg")
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

install="apt-get install -y -q --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null; then
  SUDO=(sudo)
else
  echo "deps: missing Debian packages; as root, run: apt-get update && $install" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive $install
