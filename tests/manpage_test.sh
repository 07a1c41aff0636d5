#!/usr/bin/env bash
# The manual pages against the program: the options that --help lists are
# those that ulmora-monitor(1) describes, and every page (the simulator's
# ulmora-upssim(1) too) renders without a warning from man.
# Usage: manpage_test.sh PROGRAM BUILT_MAN_DIR SOURCE_MAN_DIR
set -euo pipefail
program=$1 built=$2 source=$3
fail() {
    echo "FAIL: $*"
    exit 1
}

# The options --help names: every word that starts with a dash.
help_options=$("$program" --help | grep -o -E '(^|[][ |,])--?[a-z][a-z-]*' |
    sed -E 's/^[][ |,]//' | sort -u)
# The options the page's OPTIONS section describes: the bold words of its
# entries' first lines.
page_options=$(sed -n '/^# OPTIONS/,/^# /p' "$source/ulmora-monitor.1.scd" | grep '^\*-' |
    grep -o -E '\*--?[a-z][a-z-]*\*' | tr -d '*' | sort -u)
[ -n "$help_options" ] || fail "--help names no option"
if [ "$help_options" != "$page_options" ]; then
    diff <(echo "$help_options") <(echo "$page_options") || true
    fail "--help (<) and ulmora-monitor(1) (>) name different options"
fi

for page in ulmora-monitor.1 ulmora-monitor.ini.5 ulmora-upssim.1; do
    [ -s "$built/$page" ] || fail "$page was not built"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$built/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns about $page: $warnings"
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$built/$page" 2>/dev/null | grep -q "^NAME" ||
        fail "$page renders no NAME section"
done
echo "PASS"
