#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks an installed rastconv as a user meets it: the files are there, the
# programs run and convert the sample, the man pages read back, and programs
# of one's own build against the library with CMake (find_package) and with
# pkg-config, and run.
#
#   check_installed.sh ROOT PREFIX LIBDIR CXX SAMPLE VERSION
#
# The files are under ROOT/PREFIX: ROOT is where a package manager put its
# root directory ("" for an install straight into PREFIX), PREFIX is the
# prefix the files were installed for, LIBDIR the library directory under it.
# CXXFLAGS, if set, reach both builds. Exits 77 (skipped) when pkg-config is
# missing, after everything else passed.
set -eu
root=$1 prefix=$2 libdir=$3 cxx=$4 sample=$5 project_version=$6
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rastconv-check-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
top=$root$prefix

fail() { echo "check_installed: $*" >&2; exit 1; }

for f in bin/rastconv bin/rastwrite bin/rastinfo include/rastconv/raster/raster.h \
         include/rastconv/raster_stdio/raster_stdio.h include/rastconv/support/tavrel.h \
         "$libdir/libraster.a" "$libdir/libraster_stdio.a" "$libdir/libtavrel.a" \
         "$libdir/cmake/rastconv/rastconvConfig.cmake" \
         "$libdir/cmake/rastconv/rastconvConfigVersion.cmake" \
         "$libdir/pkgconfig/rastconv.pc"; do
    [ -f "$top/$f" ] || fail "not installed: $f"
done

# Man pages are compressed where gzip was at hand when building.
for page in rastconv.1 rastwrite.1 rastinfo.1; do
    installed=$top/share/man/man1/$page
    if [ -f "$installed.gz" ]; then
        gzip -dc "$installed.gz" >"$tmp/$page" || fail "$page.gz does not decompress"
        installed=$tmp/$page
    fi
    [ -f "$installed" ] || fail "man page not installed: $page"
    cmp -s "$installed" "$here/../../man/$page" || fail "installed $page differs from man/$page"
done

for program in rastconv rastwrite rastinfo; do
    version=$("$top/bin/$program" --version) || fail "installed $program --version failed"
    [ "$version" = "$program $project_version
Copyright (C) 2026 The rastconv authors
License: MIT" ] || fail "installed $program --version printed: $version"
done

# The sample as PPM, and back through rastwrite to the same pixels.
"$top/bin/rastconv" -q "$sample" >"$tmp/sunset.ppm" || fail "installed rastconv failed"
[ "$(cksum <"$tmp/sunset.ppm")" = "411215510 28814" ] ||
    fail "installed rastconv converted the sample to something else"
"$top/bin/rastwrite" -q -t encoded "$tmp/sunset.ppm" >"$tmp/again.ras" ||
    fail "installed rastwrite failed"
"$top/bin/rastconv" -q <"$tmp/again.ras" | cmp -s - "$tmp/sunset.ppm" ||
    fail "the sample did not come back through rastwrite and rastconv"
# The sample is valid, and rastinfo runs from the install and opens nettle
# for its checksum.
out=$("$top/bin/rastinfo" --json -c "$sample") || fail "installed rastinfo failed"
case $out in *'"verdict":"valid"'*'"sha256":"'*|*'"sha256":"'*'"verdict":"valid"'*) ;;
    *) fail "installed rastinfo printed: $out" ;; esac

# The stored rows of the sample: 120 x 80 at depth 8, byte-encoded, with a
# 256-entry colormap. The checksum was worked out independently of the
# library, by decoding the sample in a few lines of script.
expected="120 x 80, depth 8, type 2, colormap type 1 of 256 entries, 9600 stored bytes, fnv1a d3110d10"
check_rasterinfo() {
    out=$("$1" "$sample") || fail "$1 failed"
    [ "$out" = "$expected" ] || fail "$1 printed: $out"
    out=$("$1" < "$sample") || fail "$1 failed on standard input"
    [ "$out" = "$expected" ] || fail "$1 printed on standard input: $out"
}

# A rasterfile of a type the library rejects (TIFF, 4), 1 x 1 at depth 8.
printf '\131\246\152\225\0\0\0\1\0\0\0\1\0\0\0\10\0\0\0\2\0\0\0\4\0\0\0\0\0\0\0\0\0\0' \
    >"$tmp/tiff.ras"

cmake -S "$here" -B "$tmp/with-cmake" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$top" >"$tmp/cmake.log" 2>&1 ||
    { cat "$tmp/cmake.log" >&2; fail "consumers did not configure"; }
cmake --build "$tmp/with-cmake" >"$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log" >&2; fail "consumers did not build with CMake"; }
check_rasterinfo "$tmp/with-cmake/rasterinfo"

# Its own option before and after the files, a rejected file and a missing
# one in between: it must see every argument and carry on past both.
status=0
out=$("$tmp/with-cmake/embedder" --myopt first "$sample" "$tmp/tiff.ras" \
      "$tmp/missing.ras" "$sample" --myopt=last) || status=$?
[ "$status" = 1 ] && [ "$out" = "$sample: 120 x 80, depth 8
$tmp/tiff.ras: error: tiff rasterfile type is not supported
$tmp/missing.ras: error: cannot open '$tmp/missing.ras': No such file or directory
$sample: 120 x 80, depth 8
myopt: last" ] || fail "embedder (status $status) printed: $out"

# The codec alone reads the sample to the same rows, and refuses the TIFF
# type with its own message.
out=$("$tmp/with-cmake/codec_user" "$sample") || fail "codec_user failed"
[ "$out" = "$expected
valid" ] || fail "codec_user printed: $out"
status=0
out=$("$tmp/with-cmake/codec_user" "$tmp/tiff.ras") || status=$?
[ "$status" = 1 ] && [ "$out" = "refused: tiff rasterfile type is not supported" ] ||
    fail "codec_user (status $status) printed: $out"

out=$("$tmp/with-cmake/plug_user" "$sample" "$tmp/tiff.ras") || fail "plug_user failed"
[ "$out" = "$sample: 9600
$tmp/tiff.ras: -1" ] || fail "plug_user printed: $out"
echo "CMake consumers: ok"

if ! command -v pkg-config >/dev/null 2>&1; then
    echo "pkg-config not found: pkg-config consumer skipped"
    exit 77
fi
PKG_CONFIG_LIBDIR=$top/$libdir/pkgconfig
export PKG_CONFIG_LIBDIR
if [ -n "$root" ]; then
    # The .pc file names PREFIX; pkg-config puts ROOT in front.
    PKG_CONFIG_SYSROOT_DIR=$root
    export PKG_CONFIG_SYSROOT_DIR
fi
flags=$(pkg-config --cflags --libs rastconv) || fail "pkg-config does not know rastconv"
# shellcheck disable=SC2086 # the flags are meant to split into words
"$cxx" -std=c++17 ${CXXFLAGS:-} -o "$tmp/rasterinfo-pc" "$here/rasterinfo.cpp" $flags ||
    fail "consumer did not build with pkg-config"
check_rasterinfo "$tmp/rasterinfo-pc"
echo "pkg-config consumer: ok"
