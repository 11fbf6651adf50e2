#!/bin/sh
# SPDX-License-Identifier: MIT
# Reads the ELF headers of built programs and checks the hardening a release
# build gives them: position-independent, relocations resolved at start-up
# and then read-only, a stack protector, and fortified C library calls.
#
#   hardening.sh [--no-fortify] [--no-stack-protector] PROGRAM...
#   hardening.sh --skip REASON
#
# Exits 77 (skipped) with --skip, or where readelf is not installed.
set -u
fortify=yes stack_protector=yes
while [ $# -gt 0 ]; do
    case $1 in
        --skip) echo "hardening not checked: $2"; exit 77 ;;
        --no-fortify) fortify=no ;;
        --no-stack-protector) stack_protector=no ;;
        *) break ;;
    esac
    shift
done
if ! command -v readelf >/dev/null 2>&1; then
    echo "readelf not found: hardening not checked"
    exit 77
fi

status=0
for program in "$@"; do
    fail() { echo "$program: $*" >&2; status=1; }
    header=$(readelf -hW "$program") || { fail "not an ELF file"; continue; }
    dynamic=$(readelf -dW "$program")
    segments=$(readelf -lW "$program")
    symbols=$(readelf --dyn-syms -W "$program")

    echo "$header" | grep -Eq 'Type: +DYN' || fail "ELF type is not DYN: not position-independent"
    echo "$dynamic" | grep -Eq '\(FLAGS_1\) .*PIE' || fail "no PIE flag in the dynamic section"
    echo "$dynamic" | grep -Eq '\(FLAGS\) .*BIND_NOW' || fail "no BIND_NOW: relocations are resolved lazily"
    echo "$dynamic" | grep -Eq '\(FLAGS_1\) .*NOW' || fail "no NOW in FLAGS_1: relocations are resolved lazily"
    echo "$segments" | grep -q 'GNU_RELRO' || fail "no GNU_RELRO segment: relocations stay writable"
    if [ $stack_protector = yes ] && ! echo "$symbols" | grep -q ' __stack_chk_fail@'; then
        fail "no stack protector (__stack_chk_fail is not used)"
    fi
    if [ $fortify = yes ] && ! echo "$symbols" | grep -Eq ' __[a-z0-9_]+_chk@'; then
        fail "no fortified call (no __*_chk function is used)"
    fi
done
exit $status
