#!/bin/sh
# SPDX-License-Identifier: MIT
# Which shared libraries each program loads, as the dynamic loader reports
# them (LD_DEBUG=files):
#   - libpng, libtiff, nettle and ISA-L are opened only by the runs that use
#     them: a PNM conversion, an uncompressed TIFF (written without libtiff),
#     rastwrite on PNM and rastinfo without -c load none, and rastconv
#     writes PNG on zlib alone (ISA-L for -z fast);
#   - a process holds one C++ runtime: where the shared libstdc++ is loaded
#     at all (libtiff brings it, through libLerc), the program itself needs
#     it, so no copy of the runtime was linked into the program beside it.
#
#   libraries.sh RASTCONV RASTWRITE RASTINFO SAMPLE
#
# Exits 77 (skipped) where the loader says nothing under LD_DEBUG (not glibc).
set -u
rastconv=$1 rastwrite=$2 rastinfo=$3 sample=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rastconv-libraries-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "libraries: $*" >&2; status=1; }

# run NAME PROGRAM ARGS...: the loader's report of the run in $tmp/NAME.
run() {
    name=$1
    shift
    LD_DEBUG=files "$@" >"$tmp/$name.out" 2>"$tmp/$name.log" </dev/null ||
        fail "$name: $* failed: $(grep -v '^ *[0-9]*:' "$tmp/$name.log")"
}
loads() { grep -q "file=$2[^ ]* " "$tmp/$1.log"; }

run probe "$rastinfo" "$sample"
if ! grep -q 'file=libc[.]' "$tmp/probe.log"; then
    echo "the loader reports nothing under LD_DEBUG: libraries not checked"
    exit 77
fi

"$rastconv" -f png -o "$tmp/sample.png" "$sample" 2>/dev/null || fail "no PNG to read back"
run pnm "$rastconv" -o "$tmp/sample.ppm" "$sample"
run png "$rastconv" -f png -o "$tmp/out.png" "$sample"
run png_fast "$rastconv" -f png -z fast -o "$tmp/fast.png" "$sample"
run tiff "$rastconv" -f tiff -o "$tmp/out.tif" "$sample"
run tiff_lzw "$rastconv" -f tiff --tiff-compression=lzw -o "$tmp/lzw.tif" "$sample"
run from_pnm "$rastwrite" -o "$tmp/from_pnm.ras" "$tmp/sample.ppm"
run from_png "$rastwrite" -o "$tmp/from_png.ras" "$tmp/sample.png"
run info "$rastinfo" "$sample"
run checksum "$rastinfo" -c "$sample"

for case in pnm tiff from_pnm info; do
    for library in libpng libtiff libnettle libisal; do
        ! loads $case $library || fail "$case: $library is loaded, but not used"
    done
done
for library in libpng libisal; do
    ! loads png $library || fail "png: $library is loaded, but not used"
done
loads png_fast libisal || fail "png_fast: libisal is not loaded"
loads tiff_lzw libtiff || fail "tiff_lzw: libtiff is not loaded"
loads from_png libpng || fail "from_png: libpng is not loaded"
loads checksum libnettle || fail "checksum: libnettle is not loaded"

for case in pnm png png_fast tiff tiff_lzw from_pnm from_png info checksum; do
    # "file=libstdc++.so.6 [0];  needed by /path/program [0]"
    grep 'file=libstdc++[.]so[^;]*;  [a-z ]* by ' "$tmp/$case.log" | grep -v 'needed by [^ ]*/\(rastconv\|rastwrite\|rastinfo\) ' |
        sed 's/^ *[0-9]*:[[:space:]]*//' >"$tmp/$case.runtime"
    [ ! -s "$tmp/$case.runtime" ] ||
        fail "$case: the shared C++ runtime is loaded beside the one linked in: $(cat "$tmp/$case.runtime")"
done
[ $status = 0 ] && echo "libraries: ok"
exit $status
