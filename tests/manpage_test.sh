#!/usr/bin/env bash
# The manual pages against the program: the options that --help lists are
# those that ulmora-monitor(1) describes, and every page (the simulator's
# ulmora-upssim(1) too) renders without a warning from man; the rehearsal
# that ulmora-upssim(1) writes out does what it says.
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
# The rehearsal of ulmora-upssim(1), its commands taken from the page itself
# (its first two blocks: the folders, the settings and the monitor), run on
# the sample in an installed layout, the monitor's --headless left out: each
# key lands in its own section, and --check finds nothing wrong.
data=$source/../../data
rehearsal=$(mktemp -d)
trap 'rm -rf "$rehearsal"' EXIT
mkdir -p "$rehearsal/inst/bin" "$rehearsal/inst/share/ulmora-monitor" "$rehearsal/home"
cp "$program" "$rehearsal/inst/bin/ulmora-monitor"
cp "$data/apc_commands_list.csv" "$data/ulmora-monitor.ini" "$rehearsal/inst/share/ulmora-monitor/"
sed -n '/^# REHEARSING A POWER FAILURE/,/^# [A-Z]/p' "$source/ulmora-upssim.1.scd" |
    awk '/^```$/ { inside = !inside; blocks += !inside; next } inside && blocks < 2' |
    sed -e 's/\\\\/\\/g' -e "s|/usr/share/ulmora-monitor/|$rehearsal/inst/share/ulmora-monitor/|g" \
        >"$rehearsal/recipe.sh"
grep -q "ulmora-monitor --check" "$rehearsal/recipe.sh" || fail "no rehearsal recipe in ulmora-upssim(1)"
HOME=$rehearsal/home bash -c '
    set -euo pipefail
    # The simulator of the first terminal makes its link, as it would.
    ulmora-upssim() { [ "$1" != --link ] || : >"$2"; }
    ulmora-monitor() {
        [ "$1" = --headless ] || "'"$rehearsal"'/inst/bin/ulmora-monitor" "$@" >>"'"$rehearsal"'/check.txt"
    }
    source "'"$rehearsal"'/recipe.sh"' || {
    cat "$rehearsal/check.txt" 2>/dev/null || true
    fail "the rehearsal's commands failed"
}
dir=$rehearsal/home/rehearsal
settings=$dir/etc/ulmora-monitor.ini
for line in "NUT: ups on 127.0.0.1 port 3494" "HTTP: on 127.0.0.1 port 3496" "порт $dir/ups, 2400" \
    "отсчёт 10 с" "история в $dir/lib/ulmora-monitor.history" "0 error(s), 0 warning(s)"; do
    grep -q -F -- "$line" "$rehearsal/check.txt" || {
        cat "$rehearsal/check.txt"
        fail "the rehearsal's --check has no line with: $line"
    }
done
changed=$(diff "$data/ulmora-monitor.ini" "$settings" | grep '^>' || true)
keys=$(awk '/^[[]/ { section = $0 } /^[A-Za-z]+=/ { print section " " $0 }' "$settings")
for key in "[comm] PortName=$dir/ups" "[nut] Listen=127.0.0.1" "[nut] Port=3494" \
    "[http] Listen=127.0.0.1" "[http] Port=3496" "[shutdown] Command=touch $dir/poweroff-would-run" \
    "[shutdown] Countdown=10" "[events] Command=" "[history] Enabled=1"; do
    grep -q -x -F -- "$key" <<<"$keys" || fail "the rehearsal's settings have no $key: $changed"
done
[ "$(wc -l <<<"$changed")" -eq 7 ] || fail "the rehearsal changed other lines: $changed"
echo "PASS"
