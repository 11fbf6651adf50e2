#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, checks what landed there, then
# builds rasterinfo.cpp against the installed library twice, as a user
# would: with CMake (find_package) and with pkg-config, and runs both.
#
#   install_test.sh BUILD_DIR LIBDIR CXX SAMPLE VERSION
#
# LIBDIR is the build's library directory under the prefix (lib, or
# lib/<arch> on a multiarch system). CXXFLAGS, if set, reach both builds.
# Exits 77 (skipped) when pkg-config is missing, after the CMake half passed.
set -eu
build=$1 libdir=$2 cxx=$3 sample=$4 project_version=$5
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rastconv-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/rastconv bin/rastwrite share/man/man1/rastconv.1 share/man/man1/rastwrite.1 \
         include/rastconv/raster/raster.h include/rastconv/support/tavrel.h \
         "$libdir/libraster.a" "$libdir/libtavrel.a" \
         "$libdir/cmake/rastconv/rastconvConfig.cmake" \
         "$libdir/cmake/rastconv/rastconvConfigVersion.cmake" \
         "$libdir/pkgconfig/rastconv.pc"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for program in rastconv rastwrite; do
    version=$("$prefix/bin/$program" --version) || fail "installed $program --version failed"
    [ "$(echo "$version" | sed -n 1p)" = "$program $project_version" ] &&
    [ "$(echo "$version" | sed -n 2p)" = "Copyright (C) 2026 The rastconv authors" ] &&
    [ "$(echo "$version" | sed -n 3p)" = "License: MIT" ] &&
    [ "$(echo "$version" | wc -l)" -eq 3 ] ||
        fail "installed $program --version printed: $version"
done

# The stored rows of the sample: 120 x 80 at depth 8, byte-encoded, with a
# 256-entry colormap. The checksum was worked out independently of the
# library, by decoding the sample in a few lines of script.
expected="120 x 80, depth 8, type 2, colormap type 1 of 256 entries, 9600 stored bytes, fnv1a d3110d10"
check() {
    out=$("$1" "$sample") || fail "$1 failed"
    [ "$out" = "$expected" ] || fail "$1 printed: $out"
    out=$("$1" < "$sample") || fail "$1 failed on standard input"
    [ "$out" = "$expected" ] || fail "$1 printed on standard input: $out"
}

cmake -S "$here" -B "$tmp/with-cmake" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/cmake.log" 2>&1 ||
    { cat "$tmp/cmake.log" >&2; fail "consumer did not configure"; }
cmake --build "$tmp/with-cmake" >"$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log" >&2; fail "consumer did not build with CMake"; }
check "$tmp/with-cmake/rasterinfo"
echo "CMake consumer: ok"

if ! command -v pkg-config >/dev/null 2>&1; then
    echo "pkg-config not found: pkg-config consumer skipped"
    exit 77
fi
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs rastconv) || fail "pkg-config does not know rastconv"
# shellcheck disable=SC2086 # the flags are meant to split into words
"$cxx" -std=c++17 ${CXXFLAGS:-} -o "$tmp/rasterinfo-pc" "$here/rasterinfo.cpp" $flags ||
    fail "consumer did not build with pkg-config"
check "$tmp/rasterinfo-pc"
echo "pkg-config consumer: ok"
