#!/usr/bin/env bash
# End to end in a real window under Xvfb: the monitor against the simulator,
# START and STOP pressed through the X server, the log file checked line by
# line, and the trace checked on a screenshot.
# Usage: e2e_test.sh MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
monitor=$1 upssim=$2 catalogue=$3 artifacts=$4

work=$(mktemp -d /tmp/ulmora-e2e-XXXXXX)
mkdir -p "$artifacts"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    cp -f "$work"/*.log "$work"/*.png "$artifacts/" 2>/dev/null || true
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
count=4
cmd0=#L
int0=500
cmd1=#Q
int1=500
cmd2=#B
asGraph2=1
min2=20
max2=30
int2=300
cmd3=#f
asGraph3=1
int3=300
INI

# Two seconds on line, then on battery: the alarm comes early.
"$upssim" --link "$work/ups" --demo --demo-timing 2,30,20 --log "$work/upssim.log" \
    </dev/null >/dev/null &
pids+=($!)

exec 3< <(Xvfb -displayfd 1 -screen 0 800x700x24 -nolisten tcp 2>/dev/null)
pids+=($!)
read -r -t 20 -u 3 display_number || fail "Xvfb did not start"
export DISPLAY=:$display_number

"$work/ulmora-monitor" &
app=$!
pids+=($app)
window=$(timeout 20 xdotool search --sync --onlyvisible --name "Ulmora Monitor" | head -n 1)
[ -n "$window" ] || fail "no window"
sleep 1

log=$work/ulmora-monitor.log
has() { iconv -f WINDOWS-1251 -t UTF-8 "$log" | grep -a -q -F -- "$1"; }
wait_for() {
    for _ in $(seq 150); do has "$1" && return 0; sleep 0.1; done
    fail "the log has no line with: $1"
}

xdotool mousemove --window "$window" 40 16 click 1   # START
wait_for "APC: Connected"
wait_for 'APC: ALARM Raised: "!" - Питание от батарей.'
sleep 2
import -window root "$work/e2e-screenshot.png"

xdotool mousemove --window "$window" 121 16 click 1  # STOP
wait_for "APC: Disconnected"
tr -d '\r' <"$log" | awk '
    /\] Terminating thread\.\.\.$/ { t = NR }
    /\] Terminated\.$/ && t && !d { d = NR }
    /\] APC: Disconnected$/ && d { ok = 1 }
    END { exit !ok }' || fail "no Terminating thread... / Terminated. / APC: Disconnected sequence"

# Values arrived: the simulator was polled, and the graphs hold yellow sample points.
polls=$(grep -c "rx 0x4C 'L'" "$work/upssim.log" || true)
[ "$polls" -ge 3 ] || fail "the simulator saw $polls polls of L"
yellow=$(convert "$work/e2e-screenshot.png" txt:- | grep -c '#FFFF00' || true)
[ "$yellow" -ge 2 ] || fail "no trace points on the screenshot"
grep -a -q -F "***Error" "$log" && fail "errors in the log"

kill -TERM "$app"
wait "$app" || fail "the monitor did not end cleanly"
tr -d '\r' <"$log" | grep -v '^$' | tail -n 1 | grep -q '\] Terminated$' || fail "no closing line"
[ -f "$work/forms.pos" ] || fail "no forms.pos"
echo "e2e: 1 passed, 0 failed"
