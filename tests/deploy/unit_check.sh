#!/usr/bin/env bash
# Checks the service unit with systemd's own analyser:
#   unit_check.sh verify   UNIT AGENT   the unit loads without a complaint (its ExecStart pointed
#                                       at AGENT, the agent just built)
#   unit_check.sh security UNIT MAX     the offline exposure score is at most MAX (printed)
# Exits 77 (skipped) when systemd-analyze is not installed.
set -euo pipefail
mode=$1 unit=$2 arg=$3
if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed (apt-get install systemd)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$unit")

case "$mode" in
verify)
    sed "s|^ExecStart=/usr/lib/hestavo/hestavo_device_tarlo|ExecStart=$arg|" "$unit" >"$work/$name"
    grep -q "^ExecStart=$arg " "$work/$name" || { echo "ExecStart not found in $unit"; exit 1; }
    out=$(systemd-analyze verify --man=no "$work/$name" 2>&1) || { echo "$out"; exit 1; }
    # verify exits 0 on some warnings; any line about our unit is a fault.
    if grep -F "$name" <<<"$out"; then exit 1; fi
    echo "verify: $name is clean"
    ;;
security)
    cp "$unit" "$work/$name"
    out=$(systemd-analyze security --offline=yes --no-pager "$work/$name" 2>&1) || true
    score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' <<<"$out")
    [ -n "$score" ] || { echo "$out"; echo "no exposure score found"; exit 1; }
    echo "$out" | grep -E '^✗' || true
    echo "exposure score: $score (at most $arg allowed)"
    awk -v s="$score" -v m="$arg" 'BEGIN { exit !(s <= m) }'
    ;;
*)
    echo "usage: $0 verify|security UNIT ARG" >&2
    exit 2
    ;;
esac
