#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the module with cmake --install into a prefix of its own and
# checks that the Python it was built for imports it from the directory
# that Python's sysconfig gives for the prefix, and reads the sample.
#
#   install_test.sh BUILD_DIR PYTHON SAMPLE
set -eu
build=$1 python=$2 sample=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rastconv-python-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --component python --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; exit 1; }
site=$("$python" "$(dirname "$0")/purelib.py" "$tmp/prefix")
[ -f "$site/rastconv/__init__.py" ] || { echo "not installed in $site:"; cat "$tmp/install.log"; exit 1; }
cd "$tmp"
PYTHONPATH=$site "$python" -c '
import sys, rastconv
assert rastconv.__file__.startswith(sys.argv[1]), rastconv.__file__
print(rastconv.read(sys.argv[2]).shape)' "$site" "$sample"
