#!/usr/bin/env bash
# The display goes away while the worker polls: the toolkit ends the process
# with exit() from inside its event loop. Nothing may be torn down under the
# running worker (the sanitizers report any use after its end), and the log
# still gets its closing line.
# Usage: display_loss_test.sh MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
monitor=$1 upssim=$2 catalogue=$3 artifacts=$4

work=$(mktemp -d /tmp/ulmora-display-loss-XXXXXX)
mkdir -p "$artifacts"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    cp -f "$work"/*.log "$work"/*.txt "$artifacts/" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cp "$monitor" "$work/ulmora-monitor"
cp "$catalogue" "$work/apc_commands_list.csv"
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

exec 3< <(exec Xvfb -displayfd 1 -screen 0 800x700x24 -nolisten tcp 2>/dev/null)
xvfb=$!
pids+=($xvfb)
read -r -t 60 -u 3 display_number || fail "Xvfb did not start"
export DISPLAY=:$display_number

"$work/ulmora-monitor" 2>"$work/stderr.txt" &
app=$!
pids+=($app)
window=$(timeout 60 xdotool search --sync --onlyvisible --name "Ulmora Monitor" | head -n 1)
[ -n "$window" ] || fail "no window"

log=$work/ulmora-monitor.log
has() { [ -f "$log" ] && grep -a -q -F -- "$1" "$log"; }
# Press START until the worker reports the connection: a click that lands
# before the window takes input is simply repeated.
for _ in $(seq 60); do
    has "APC: Connected" && break
    xdotool mousemove --window "$window" 40 16 click 1 2>/dev/null || true
    for _ in $(seq 20); do has "APC: Connected" && break; sleep 0.05; done
done
has "APC: Connected" || fail "no connection"
# The worker is polling: wait for two more polls on the wire, then pull the display.
polls=$(grep -c "rx 0x4C" "$work/upssim.log" || true)
for _ in $(seq 400); do
    [ "$(grep -c "rx 0x4C" "$work/upssim.log" || true)" -ge $((polls + 2)) ] && break
    sleep 0.05
done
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
