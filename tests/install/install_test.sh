#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, as `cmake --install --prefix`
# does for a user, and checks the result with check_installed.sh.
#
#   install_test.sh BUILD_DIR LIBDIR CXX SAMPLE VERSION
#
# LIBDIR is the build's library directory under the prefix (lib, or
# lib/<arch> on a multiarch system). Exits 77 (skipped) as check_installed.sh
# does.
set -eu
build=$1 libdir=$2 cxx=$3 sample=$4 project_version=$5
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rastconv-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
# A plain install carries the licence and the README; the files only the
# Debian packages need stay out.
for f in LICENSE README.md; do
    [ -f "$prefix/share/doc/rastconv/$f" ] || fail "not installed: share/doc/rastconv/$f"
done
for f in share/doc/rastconv/copyright share/doc/rastconv-dev; do
    [ ! -e "$prefix/$f" ] || fail "installed, but only the Debian packages want it: $f"
done
# The .pc file names the prefix it was installed under.
grep -qx "prefix=$prefix" "$prefix/$libdir/pkgconfig/rastconv.pc" ||
    fail "rastconv.pc does not name its prefix $prefix"

# Not exec: the trap removes the prefix when the check ends.
sh "$here/check_installed.sh" "" "$prefix" "$libdir" "$cxx" "$sample" "$project_version"
