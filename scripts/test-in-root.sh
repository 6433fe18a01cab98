#!/usr/bin/env bash
# Tries the README's two commands as a newcomer would: makes a fresh minimal Debian root with
# debootstrap (--variant=minbase), puts the project's committed tree in it, runs
# `bash scripts/demo.sh` and then `bash scripts/test.sh` inside it, and reports for each
# command pass or fail, its wall time, the Debian packages it added and the disk it took.
# Not part of the tests or of CI: it downloads a whole system and every package the tests need.
#
# Usage: scripts/test-in-root.sh [options] SUITE        SUITE: bookworm, trixie, testing, ...
#   --user        run the two commands as an ordinary user with sudo (the default: as root)
#   --ref REF     the commit to copy in (default: HEAD of this checkout)
#   --dir DIR     make the root in DIR, which must not exist (default: a new folder under
#                 $MSFF_ROOTS, else /var/tmp)
#   --keep        keep the root afterwards (default: removed); its report and logs are kept anyway
#   --mirror URL  the Debian mirror (default: the first Debian mirror of this machine's apt sources)
# MSFF_JOBS is handed to the commands (default: 3). Needs root (debootstrap, chroot, mounts);
# installs debootstrap through scripts/deps.sh when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

AS_USER=0 REF=HEAD DIR= KEEP=0 MIRROR=
while [ $# -gt 0 ]; do
  case $1 in
    --user) AS_USER=1 ;;
    --ref) REF=$2; shift ;;
    --dir) DIR=$2; shift ;;
    --keep) KEEP=1 ;;
    --mirror) MIRROR=$2; shift ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    -*) echo "test-in-root: unknown option '$1'" >&2; exit 64 ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 1 ] || { echo "usage: scripts/test-in-root.sh [--user] [--ref REF] [--dir DIR] [--keep] [--mirror URL] SUITE" >&2; exit 64; }
SUITE=$1
JOBS=${MSFF_JOBS:-3}

if [ "$(id -u)" -ne 0 ]; then
  echo "test-in-root: needs root (debootstrap, chroot and mounts); run it with sudo" >&2
  exit 1
fi
bash scripts/deps.sh root

# The first Debian archive of this machine's apt sources (deb822 .sources files or one-line
# lists), not its security archive: the new root uses the mirror this machine can reach.
mirror_from_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'tolower($1)=="uris:" { for (i = 2; i <= NF; i++) print $i }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1=="deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break } }' "$f"
  done
}
if [ -z "$MIRROR" ]; then
  MIRROR=$(mirror_from_sources | grep -E '/debian/?$' | head -n1 || true)
  [ -n "$MIRROR" ] || { echo "test-in-root: no Debian mirror in this machine's apt sources; give --mirror URL" >&2; exit 1; }
fi

COMMIT=$(git -C "$SRC" rev-parse --verify "$REF^{commit}")
if [ -z "$DIR" ]; then
  base=${MSFF_ROOTS:-/var/tmp}
  mkdir -p "$base"
  DIR=$(mktemp -d "$base/msff-root.$SUITE.XXXXXX")
  rmdir "$DIR"
fi
[ ! -e "$DIR" ] || { echo "test-in-root: $DIR exists; give a new folder" >&2; exit 1; }
LOGS=$DIR.logs
mkdir -p "$LOGS"
REPORT=$LOGS/report.txt
WHO=root
[ $AS_USER -eq 1 ] && WHO=user

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if [ $KEEP -eq 0 ] && [ -d "$DIR" ]; then
    # Only a root this run made, with nothing still mounted inside it.
    if ! grep -q " $DIR/" /proc/mounts; then rm -rf --one-file-system "$DIR"; fi
  fi
}
trap cleanup EXIT

say() { echo "test-in-root: $*" | tee -a "$REPORT"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }
packages() { chroot "$DIR" dpkg-query -W -f='${Status}\n' | grep -c "install ok installed"; }
disk_mb() { du -sxm "$@" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }

: >"$REPORT"
say "suite $SUITE, as $WHO, commit $COMMIT, mirror $MIRROR, root $DIR, MSFF_JOBS=$JOBS"
t0=$(now)
if ! debootstrap --variant=minbase "$SUITE" "$DIR" "$MIRROR" >"$LOGS/debootstrap.log" 2>&1; then
  say "debootstrap failed (see $LOGS/debootstrap.log)"
  tail -n 20 "$LOGS/debootstrap.log" >&2
  exit 1
fi
say "minbase root made in $(elapsed "$t0" "$(now)") s: $(packages) packages, $(disk_mb "$DIR") MB"

# What a chroot needs of the system: /proc, /sys, /dev (with /dev/shm for Chromium), name lookup.
for m in proc sys dev dev/pts; do
  case $m in
    proc) mount -t proc proc "$DIR/proc" ;;
    sys) mount -t sysfs sysfs "$DIR/sys" ;;
    dev) mount --bind /dev "$DIR/dev" ;;
    dev/pts) mount -t devpts devpts "$DIR/dev/pts" -o newinstance,ptmxmode=0666 ;;
  esac
  mounted+=("$DIR/$m")
done
mkdir -p "$DIR/dev/shm" 2>/dev/null || true
if ! grep -q " $DIR/dev/shm " /proc/mounts; then
  mount -t tmpfs -o mode=1777 tmpfs "$DIR/dev/shm"
  mounted+=("$DIR/dev/shm")
fi
cp -L /etc/resolv.conf "$DIR/etc/resolv.conf" 2>/dev/null || true
# The mirror is reached as this machine reaches it: a mirror whose Release files are past their
# Valid-Until (a frozen copy) needs this machine's own word on that in the root too.
apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date) ' >"$DIR/etc/apt/apt.conf.d/99test-in-root" || true
# A minimal root has no git: the tree goes in as `git archive` writes it.
if [ $AS_USER -eq 1 ]; then
  HOMEDIR=/home/builder
  chroot "$DIR" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends sudo \
    >"$LOGS/sudo.log" 2>&1
  chroot "$DIR" useradd -m -s /bin/bash builder
  echo "builder ALL=(ALL) NOPASSWD: ALL" >"$DIR/etc/sudoers.d/builder"
  chmod 0440 "$DIR/etc/sudoers.d/builder"
  say "user 'builder' with sudo: $(packages) packages"
else
  HOMEDIR=/root
fi
mkdir -p "$DIR$HOMEDIR/src"
git -C "$SRC" archive --format=tar "$COMMIT" | tar -x -C "$DIR$HOMEDIR/src"
[ $AS_USER -eq 1 ] && chroot "$DIR" chown -R builder:builder "$HOMEDIR/src"

run_in_root() {
  local script="cd $HOMEDIR/src && bash $1"
  local envs=(env -i HOME="$HOMEDIR" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
              LANG=C.UTF-8 TERM=dumb MSFF_JOBS="$JOBS")
  if [ $AS_USER -eq 1 ]; then
    chroot "$DIR" runuser -u builder -- "${envs[@]}" USER=builder bash -c "$script"
  else
    chroot "$DIR" "${envs[@]}" USER=root bash -c "$script"
  fi
}

status=0
for cmd in scripts/demo.sh scripts/test.sh; do
  name=$(basename "$cmd" .sh)
  before=$(packages)
  disk_before=$(disk_mb "$DIR")
  t0=$(now)
  rc=0
  run_in_root "$cmd" >"$LOGS/$name.log" 2>&1 </dev/null || rc=$?
  secs=$(elapsed "$t0" "$(now)")
  after=$(packages)
  result=pass
  [ $rc -eq 0 ] || { result="FAIL (exit $rc)"; status=1; }
  say "$cmd: $result, ${secs} s, +$((after - before)) packages, root +$(($(disk_mb "$DIR") - disk_before)) MB (log $LOGS/$name.log)"
  if [ "$name" = demo ]; then
    say "  the demo's build folder: $(disk_mb "$DIR$HOMEDIR/src/build") MB"
  fi
  if [ $rc -ne 0 ]; then
    grep -E "tests passed|tests failed|\*\*\*Failed|\*\*\*Timeout|error:" "$LOGS/$name.log" | head -n 30 | tee -a "$REPORT" || true
  fi
done

builds=()
for b in build build-asan build-clang; do
  [ -d "$DIR$HOMEDIR/src/$b" ] && builds+=("$b $(disk_mb "$DIR$HOMEDIR/src/$b") MB")
done
say "build folders: ${builds[*]:-none}; root in all: $(disk_mb "$DIR") MB, $(packages) packages"
grep -E "tests passed|tests failed" "$LOGS/test.log" 2>/dev/null | sed 's/^/test-in-root:   /' | tee -a "$REPORT" || true
[ $KEEP -eq 1 ] && say "root kept at $DIR"
say "$([ $status -eq 0 ] && echo PASS || echo FAIL): $SUITE as $WHO"
exit $status
