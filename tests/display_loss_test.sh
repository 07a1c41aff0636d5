#!/usr/bin/env bash
# The display goes away while the worker polls: the toolkit ends the process
# with exit() from inside its event loop. Nothing may be torn down under the
# running worker (the sanitizers report any use after its end), and the log
# still gets its closing line.
# Usage: display_loss_test.sh MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
monitor=$1 upssim=$2 catalogue=$3 artifacts=$4

source "$(dirname "$0")/session.sh"
session_begin display-loss "$monitor" "$catalogue" "$artifacts"

cat >"$work/ulmora-monitor.ini" <<INI
[comm]
PortName=$work/ups
[ScanParams]
count=2
cmd0=#L
int0=100
cmd1=#Q
int1=100
INI

"$upssim" --link "$work/ups" --log "$work/upssim.log" </dev/null >/dev/null &
pids+=($!)

exec 3< <(exec Xvfb -displayfd 1 -noreset -screen 0 800x700x24 -nolisten tcp 2>/dev/null)
xvfb=$!
pids+=($xvfb)
read -r -t 60 -u 3 display_number || fail "Xvfb did not start"
export DISPLAY=:$display_number

"$work/ulmora-monitor" 2>"$work/stderr.txt" &
app=$!
pids+=($app)
poll 600 find_window || fail "no window"

log=$work/ulmora-monitor.log
has() { [ -f "$log" ] && grep -a -q -F -- "$1" "$log"; }
# Press START until the worker reports the connection: a click that lands
# before the window takes input is simply repeated.
connected_after_click() {
    xdotool mousemove --window "$window" 40 16 click 1 2>/dev/null || true
    poll 20 has "APC: Connected"
}
poll 60 connected_after_click || fail "no connection"
# The worker is polling: wait for two more polls on the wire, then pull the display.
polls() { grep -c "rx 0x4C" "$work/upssim.log" || true; }
before=$(polls)
two_more_polls() { [ "$(polls)" -ge $((before + 2)) ]; }
poll 300 two_more_polls || fail "no polls"
kill "$xvfb"

status=0
wait "$app" || status=$?
echo "the monitor ended with status $status"
grep -q -E "runtime error|AddressSanitizer|ThreadSanitizer|LeakSanitizer" "$work/stderr.txt" &&
    { cat "$work/stderr.txt"; fail "a sanitizer report at exit"; }
tr -d '\r' <"$log" | awk '
    /\] Terminating thread\.\.\.$/ { t = NR }
    /\] Terminated\.$/ && t { d = NR }
    /^\[[0-9-]+, [0-9-]+\] Terminated$/ && d { ok = 1 }
    END { exit !ok }' || { tail -n 5 "$log"; fail "the worker was not stopped before the log closed"; }
echo "display loss: 1 passed, 0 failed"
