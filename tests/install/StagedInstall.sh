#!/usr/bin/env bash
# Installs the build into a staging folder with prefix /usr (as a package build does, through
# DESTDIR) and uses the staged tree as a host developer would:
#   - pkg-config finds tovan_msffcodec.pc, and its plugindir holds the plug-in; its Cflags and
#     the CMake package's headers target compile <tovan_msffcodec/NAME.h> and the bare names;
#   - the licence, the copyright summary, the changes and the README are in the docs;
#   - the installed example configures with find_package(tovan_msffcodec CONFIG), builds, runs,
#     and writes a Matroska file that ffprobe reads back;
#   - the installed msmux lists the formats.
# Usage: StagedInstall.sh BUILD_DIR WORK_DIR VERSION [EXTRA_CXX_FLAGS]
set -euo pipefail
build=$1 work=$2 version=$3 cxxflags=${4:-}
stage=$work/stage
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
DESTDIR=$stage cmake --install "$build" --prefix /usr > "$work/install.log"

# pkg-config, searching only the staged copies of its default folders for /usr.
pc_path=
for dir in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
  case $dir in /usr/local/*) continue ;; esac
  pc_path+=${pc_path:+:}$stage$dir
done
export PKG_CONFIG_LIBDIR=$pc_path PKG_CONFIG_SYSROOT_DIR=$stage
pkg-config --exists tovan_msffcodec || fail "pkg-config does not find tovan_msffcodec.pc in $pc_path"
[ "$(pkg-config --modversion tovan_msffcodec)" = "$version" ] || fail "the .pc does not carry version $version"
plugindir=$(pkg-config --variable=plugindir tovan_msffcodec)
case $plugindir in "$stage"/*) ;; *) plugindir=$stage$plugindir ;; esac  # pkgconf adds the sysroot or not
[ -f "$plugindir/libtovan_msffcodec.so" ] || fail "plugindir $plugindir holds no libtovan_msffcodec.so"
[ -f "$plugindir/libKelvo_Log.so" ] || fail "plugindir $plugindir holds no libKelvo_Log.so"
cflags=$(PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 pkg-config --cflags tovan_msffcodec | xargs)
# Headers as <tovan_msffcodec/NAME.h>, and for this release still by their bare names: one
# translation unit each, compiled with the .pc's Cflags only.
cat >"$work/folder.cpp" <<'CPP'
#include <tovan_msffcodec/FormatTable.h>
#include <tovan_msffcodec/HostRecords.h>
#include <tovan_msffcodec/KelvoLog.h>
#include <tovan_msffcodec/MsffLogLines.h>
#include <tovan_msffcodec/MsffVersion.h>
#include <tovan_msffcodec/MultiStreamFFBaseMuxer.h>
static_assert(TOVAN_MSFF_VERSION_MAJOR == 1, "version header");
int main() { return sizeof(FILE_FORMAT_INFO) > 0 ? 0 : 1; }
CPP
sed -e 's|<tovan_msffcodec/\(.*\)>|"\1"|' "$work/folder.cpp" >"$work/bare.cpp"
for form in folder bare; do
  # shellcheck disable=SC2086  # the Cflags are several words
  c++ -std=c++17 $cflags $cxxflags -fsyntax-only "$work/$form.cpp" 2>"$work/$form.log" ||
    { cat "$work/$form.log"; fail "the installed headers do not compile as the $form form with Cflags $cflags"; }
done
echo "pkg-config: plugindir $plugindir, cflags $cflags; headers included as <tovan_msffcodec/NAME.h> and by bare name"

# The licence, the copyright summary and the changes go with the docs, as they are in the tree.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
docdir=$stage/usr/share/doc/tovan_msffcodec
for doc in LICENSE COPYRIGHT CHANGELOG.md README.md; do
  cmp -s "$source_dir/$doc" "$docdir/$doc" || fail "$docdir/$doc is not the tree's $doc"
done
echo "docs: LICENSE, COPYRIGHT, CHANGELOG.md and README.md in $docdir"

# A host built with CMake gets both header forms from the package's headers target.
mkdir -p "$work/bare-cmake"
cp "$work/bare.cpp" "$work/folder.cpp" "$work/bare-cmake/"
cat >"$work/bare-cmake/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(header_forms LANGUAGES CXX)
find_package(tovan_msffcodec 1.0 CONFIG REQUIRED)
add_library(header_forms OBJECT bare.cpp folder.cpp)
target_link_libraries(header_forms PRIVATE tovan_msffcodec::headers)
CMAKE
cmake -S "$work/bare-cmake" -B "$work/bare-cmake/build" -DCMAKE_PREFIX_PATH="$stage/usr" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/bare-cmake.log" 2>&1 &&
  cmake --build "$work/bare-cmake/build" >>"$work/bare-cmake.log" 2>&1 ||
  { cat "$work/bare-cmake.log"; fail "tovan_msffcodec::headers does not serve both header forms"; }

# The example, built from its installed copy against the staged package only.
examples=$stage/usr/share/doc/tovan_msffcodec/examples
cmake -S "$examples" -B "$work/example" -DCMAKE_PREFIX_PATH="$stage/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_BUILD_TYPE=Release ${cxxflags:+"-DCMAKE_CXX_FLAGS=$cxxflags"} > "$work/example-configure.log" ||
  { cat "$work/example-configure.log"; fail "the example does not configure against the staged package"; }
cmake --build "$work/example" > "$work/example-build.log" 2>&1 ||
  { cat "$work/example-build.log"; fail "the example does not build"; }
out=$(cd "$work" && ./example/minimal_host "$work/cues.mkv" 2>"$work/example.log") ||
  { echo "$out"; cat "$work/example.log"; fail "the example failed"; }
echo "$out"
grep -q "against tovan_msffcodec $version\$" <<<"$out" || fail "the example does not report version $version"
grep -qx "plug-in $plugindir/libtovan_msffcodec.so" <<<"$out" || fail "the example did not load the staged plug-in"
[ "$(grep -c '^format \[' <<<"$out")" -eq 6 ] || fail "the example does not list six formats"
grep -q "^log: tovan_msffcodec: CreateMediaFileMultiStream" "$work/example.log" ||
  fail "the plug-in's log lines do not reach the example's sink"
packets=$(ffprobe -v error -select_streams s:0 -show_entries packet=pts_time -of csv=p=0 "$work/cues.mkv")
codec=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/cues.mkv")
[ "$codec" = subrip ] || fail "cues.mkv holds '$codec', not one subrip stream"
[ "$(echo "$packets" | tr '\n' ' ')" = "0.100000 1.100000 2.100000 " ] || fail "cues.mkv holds the cues at: $packets"

# The installed msmux finds the installed plug-in on its own, through the path from bindir to
# the plug-in folder, also after the whole tree is moved elsewhere.
cp -a "$stage/usr" "$work/moved"
for root in "$stage/usr" "$work/moved"; do
  formats=$("$root/bin/msmux" formats) || fail "the msmux under $root does not list the formats"
  for fourcc in MSOV MSP4 MSKV 'ASS ' 'SSA ' 'SRT '; do
    grep -q "^\[$fourcc\]" <<<"$formats" || fail "the msmux under $root does not list [$fourcc]"
  done
done
versions=$("$stage/usr/bin/msmux" --version) || fail "msmux --version failed"
grep -q "$version" <<<"$versions" || fail "msmux --version does not name $version: $versions"
echo "msmux: finds the plug-in from its own place and lists the six formats; --version names $version"
