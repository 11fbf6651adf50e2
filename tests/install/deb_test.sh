#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages from the build with cpack, checks what each one
# holds, runs lintian on them, installs both into an empty dpkg root of its
# own (never the host's), checks the result with check_installed.sh, and
# removes and purges them again, which must leave nothing behind.
#
#   deb_test.sh BUILD_DIR CXX SAMPLE VERSION
#   deb_test.sh --skip REASON
#
# Exits 77 (skipped) with --skip, when dpkg is missing, or when lintian or
# pkg-config is, after everything else passed.
set -eu
if [ "$1" = --skip ]; then
    echo "Debian packages not checked: $2"
    exit 77
fi
build=$1 cxx=$2 sample=$3 project_version=$4
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "deb_test: $*" >&2; exit 1; }

for tool in dpkg dpkg-deb dpkg-query dpkg-architecture; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "$tool not found: Debian packages not checked"
        exit 77
    fi
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rastconv-deb-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
skipped=""

cpack --config "$build/CPackConfig.cmake" -B "$tmp/packages" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
tools=$tmp/packages/rastconv_${project_version}_$arch.deb
dev=$tmp/packages/rastconv-dev_${project_version}_$arch.deb
[ -f "$tools" ] && [ -f "$dev" ] || fail "cpack did not write $(basename "$tools") and $(basename "$dev")"
# The Python module's package, from a build with -DRASTCONV_PYTHON=ON.
python=$tmp/packages/python3-rastconv_${project_version}_$arch.deb
[ -f "$python" ] || python=""
# libpng, libtiff and nettle are opened when first needed, out of sight of
# dpkg-shlibdeps reading the programs: each is named all the same, libpng
# and libtiff with the versions their shlibs and symbols files give where
# dpkg-shlibdeps made the list (nettle's symbols file dates the functions
# used to its first version: no version is needed).
depends=$(dpkg-deb -f "$tools" Depends)
for library in libpng libtiff libnettle; do
    echo "$depends" | tr ',' '\n' | grep -q "^ *$library" ||
        fail "rastconv does not depend on $library, which the programs open: $depends"
done
if command -v dpkg-shlibdeps >/dev/null 2>&1; then
    for library in libpng libtiff; do
        echo "$depends" | tr ',' '\n' | grep -q "^ *$library[^ ]* (>= [^)]*)$" ||
            fail "rastconv depends on $library without a version: $depends"
    done
fi

if [ -n "$python" ]; then
    depends=$(dpkg-deb -f "$python" Depends)
    for want in "python3 (>= 3." "python3 (<< 3." "python3-numpy" "libc6 (>= "; do
        echo "$depends" | tr ',' '\n' | grep -qF "$want" ||
            fail "python3-rastconv does not depend on $want...: $depends"
    done
fi

# What each package holds: the programs and their documentation, or what
# a program of one's own builds against, all under /usr.
dpkg-deb --fsys-tarfile "$tools" | tar -t | grep -v '/$' | sort >"$tmp/tools.list"
dpkg-deb --fsys-tarfile "$dev" | tar -t | grep -v '/$' | sort >"$tmp/dev.list"
cat >"$tmp/tools.expected" <<LIST
./usr/bin/rastconv
./usr/bin/rastinfo
./usr/bin/rastwrite
./usr/share/doc/rastconv/README.md
./usr/share/doc/rastconv/changelog.gz
./usr/share/doc/rastconv/copyright
./usr/share/man/man1/rastconv.1.gz
./usr/share/man/man1/rastinfo.1.gz
./usr/share/man/man1/rastwrite.1.gz
LIST
cat >"$tmp/dev.expected" <<LIST
./usr/include/rastconv/raster/raster.h
./usr/include/rastconv/raster/raster_examine.h
./usr/include/rastconv/raster/raster_input.h
./usr/include/rastconv/raster/raster_pixels.h
./usr/include/rastconv/raster/raster_source.h
./usr/include/rastconv/raster_stdio/raster_stdio.h
./usr/include/rastconv/support/tavrel.h
./usr/lib/$multiarch/cmake/rastconv/rastconvConfig.cmake
./usr/lib/$multiarch/cmake/rastconv/rastconvConfigVersion.cmake
./usr/lib/$multiarch/cmake/rastconv/rastconvTargets-*.cmake
./usr/lib/$multiarch/cmake/rastconv/rastconvTargets.cmake
./usr/lib/$multiarch/libraster.a
./usr/lib/$multiarch/libraster_stdio.a
./usr/lib/$multiarch/libtavrel.a
./usr/lib/$multiarch/pkgconfig/rastconv.pc
./usr/share/doc/rastconv-dev/changelog.gz
./usr/share/doc/rastconv-dev/copyright
LIST
cat >"$tmp/python.expected" <<LIST
./usr/lib/python3/dist-packages/rastconv/__init__.py
./usr/lib/python3/dist-packages/rastconv/_codec.cpython-*.so
./usr/lib/python3/dist-packages/rastconv/imageio_plugin.py
./usr/share/doc/python3-rastconv/changelog.gz
./usr/share/doc/python3-rastconv/copyright
LIST
[ -z "$python" ] || dpkg-deb --fsys-tarfile "$python" | tar -t | grep -v '/$' | sort >"$tmp/python.list"
for package in tools dev ${python:+python}; do
    # One line of the expected list may end in a pattern (the build type).
    matched=true
    if [ "$(wc -l <"$tmp/$package.list")" != "$(wc -l <"$tmp/$package.expected")" ]; then
        matched=false
    else
        paste "$tmp/$package.list" "$tmp/$package.expected" >"$tmp/$package.pairs"
        while read -r have want; do
            # shellcheck disable=SC2254 # want is a pattern on purpose
            case $have in $want) ;; *) matched=false ;; esac
        done <"$tmp/$package.pairs"
    fi
    $matched || { diff "$tmp/$package.expected" "$tmp/$package.list" >&2 || true;
                  fail "the $package package holds other files"; }
done
[ -z "$(dpkg-deb -f "$dev" Depends)" ] || fail "rastconv-dev depends on: $(dpkg-deb -f "$dev" Depends)"

# lintian: no error and no warning, pedantic and informational tags shown.
if command -v lintian >/dev/null 2>&1; then
    lintian --pedantic --display-info "$tools" "$dev" $python >"$tmp/lintian.log" 2>&1 || true
    cat "$tmp/lintian.log"
    ! grep -Eq '^(E|W): ' "$tmp/lintian.log" || fail "lintian reports errors or warnings"
    echo "lintian: ok"
else
    echo "lintian not found: packages not checked with lintian"
    skipped="$skipped lintian"
fi

# An empty system for dpkg: its own database, in which the packages the
# programs depend on are marked installed as they are on this machine, so
# dpkg checks the dependencies against real versions without needing their
# files.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
for dependency in $({ dpkg-deb -f "$tools" Depends; [ -z "$python" ] || dpkg-deb -f "$python" Depends; } |
                    tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort -u); do
    entry=""
    for name in "$dependency:$arch" "$dependency"; do
        entry=$(dpkg-query -s "$name" 2>/dev/null) && break
    done
    [ -n "$entry" ] || fail "rastconv depends on $dependency, which this machine does not have"
    printf '%s\n\n' "$entry" >>"$root/var/lib/dpkg/status"
    : >"$root/var/lib/dpkg/info/$(dpkg-query -W -f '${binary:Package}' "$name").list"
done
# dpkg wants root for a real system; for a root of our own it need not.
not_root=""
[ "$(id -u)" = 0 ] || not_root=--force-not-root
dpkg_root() { dpkg --root="$root" --log=/dev/null $not_root "$@"; }
dpkg_root -i "$tools" "$dev" $python >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log" >&2; fail "the packages did not install"; }

# The .pc file names /usr itself, so pkg-config leaves the system
# directories out of the flags it gives.
pc_flags=$(PKG_CONFIG_LIBDIR="$root/usr/lib/$multiarch/pkgconfig" pkg-config --cflags --libs rastconv \
           2>/dev/null || echo "pkg-config missing")
case $pc_flags in
    "-I/usr/include/rastconv -lraster_stdio -ltavrel -lraster"*) ;;
    "pkg-config missing") ;;
    *) fail "pkg-config gives: $pc_flags" ;;
esac

status=0
sh "$here/check_installed.sh" "$root" /usr "lib/$multiarch" "$cxx" "$sample" "$project_version" ||
    status=$?
case $status in
    0) ;;
    77) skipped="$skipped pkg-config" ;;
    *) exit "$status" ;;
esac

# The module installed: the system's Python imports it from there and reads the sample.
if [ -n "$python" ]; then
    PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys, rastconv
assert rastconv.__file__.startswith(sys.argv[1]), rastconv.__file__
assert rastconv.read(sys.argv[2]).shape == (80, 120, 3)' "$root" "$sample" ||
        fail "the installed module does not read the sample"
fi
python_package=""
[ -z "$python" ] || python_package=python3-rastconv
dpkg_root -r $python_package rastconv-dev rastconv >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log" >&2; fail "the packages did not remove"; }
dpkg_root --purge $python_package rastconv-dev rastconv >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log" >&2; fail "the packages did not purge"; }
left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' \
       ! -path './var/lib/dpkg/*' -print; ls "$root/var/lib/dpkg/info" | grep '^rastconv') || true
[ -z "$left" ] || fail "removing the packages left behind: $left"
for package in rastconv rastconv-dev $python_package; do
    ! dpkg-query --root="$root" -W "$package" >/dev/null 2>&1 ||
        fail "dpkg still knows $package after purging it"
done
echo "install, remove and purge: ok"

if [ -n "$skipped" ]; then
    echo "skipped:$skipped"
    exit 77
fi
