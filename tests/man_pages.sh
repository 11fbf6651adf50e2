#!/bin/sh
# SPDX-License-Identifier: MIT
# Formats every man page with all of groff's warnings turned on; any
# warning fails. Exits 77 (skipped) where groff is not installed.
#
#   man_pages.sh PAGE...
set -u
if ! command -v groff >/dev/null 2>&1; then
    echo "groff not found: man pages not checked"
    exit 77
fi
status=0
for page in "$@"; do
    warnings=$(groff -t -man -ww -z -Tutf8 "$page" 2>&1)
    if [ -n "$warnings" ]; then
        printf '%s:\n%s\n' "$page" "$warnings" >&2
        status=1
    fi
done
exit $status
