#!/usr/bin/env bash
# NUT's own clients from Debian against the real program on loopback, as a
# machine of the rack would use it:
#  1. headless, through the simulator's power-failure cycle: upsmon as primary
#     and upsmon as secondary see ONBATT and LOWBATT; the primary sets the
#     forced-shutdown flag, the secondary logs out and shuts down, then the
#     primary runs its shutdown command; the monitor ends on SIGTERM with its
#     closing lines and status 0;
#  2. headless again, the unit on line: upsc and PyNUT list the variables;
#     upscmd and upsrw are refused and the UPS receives nothing but the
#     monitor's own polls; upsmon gets COMMBAD when the line to the UPS is
#     lost and COMMOK when it is back, and shuts nothing down;
#  3. in a window under openbox: the server answers DRIVER-NOT-CONNECTED until
#     START and after STOP, and the variables in between.
# The monitor and the simulator run as nobody when the suite runs as root.
# Every wait waits for a log line, a file or a reply, with a generous limit.
# Usage: nut_clients_test.sh headless|window MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
# (headless: 1 and 2; window: 3)
set -euo pipefail
mode=$1 monitor=$2 upssim=$3 catalogue=$4 artifacts=$5

source "$(dirname "$0")/session.sh"
source "$(dirname "$0")/monitor_session.sh"
monitor_session_begin "nut-$mode" "$monitor" "$upssim" "$catalogue" "$artifacts"
for tool in upscmd upsrw inotifywait; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps"
done
/usr/bin/python3 -c 'import PyNUT' 2>/dev/null || fail "python3-nut is missing"

if [ "$mode" = headless ]; then
echo "== 1. headless, upsmon as primary and as secondary through a power failure"
port=$(free_port)
settings "$port"
start_sim --demo --demo-timing 15,40,6
start_headless
wait_log "NUT: listening on 127.0.0.1 port $port"
wait_log "APC: Connected"
upsmon_start primary primary "prim pw 2" primary
upsmon_start secondary secondary sec-pw-1 secondary
wait_log "NUT: primary@127.0.0.1 logged in"
wait_log "NUT: secondary@127.0.0.1 logged in"
wait_log 'APC: ALARM Raised: "!"'
poll 600 has_event primary ONBATT || fail "the primary saw no ONBATT"
poll 600 has_event secondary ONBATT || fail "the secondary saw no ONBATT"
wait_log 'APC: ALARM Raised: "%"'
poll 600 has_event primary LOWBATT || fail "the primary saw no LOWBATT"
wait_log "NUT: forced shutdown (FSD) set by primary@127.0.0.1"
poll 600 test -e "$work/upsmon-secondary/shutdown" || fail "the secondary did not shut down"
poll 600 test -e "$work/upsmon-primary/shutdown" || fail "the primary did not shut down"
has_event secondary FSD || fail "the secondary was not told of the forced shutdown"
# The secondary was gone before the primary's shutdown ended its session.
wait_log "NUT: primary@127.0.0.1 logged out"
logged_before "NUT: secondary@127.0.0.1 logged out" "NUT: primary@127.0.0.1 logged out" ||
    fail "the secondary did not log out before the primary"
echo "primary: $(events primary | tr '\n' ' ')"
echo "secondary: $(events secondary | tr '\n' ' ')"
stop_headless
kill "$sim"

echo "== 2. headless, on line: reading clients, refused clients, a lost line"
mv "$log" "$work/run1.log"
port=$(free_port)
settings "$port"
start_sim
# Every opening of the settings file from the monitor's start to its end.
inotifywait -m -e open "$work/ulmora-monitor.ini" >"$work/opens.txt" 2>"$work/inotify.txt" &
pids+=($!)
poll 100 grep -q "Watches established" "$work/inotify.txt" || fail "inotifywait did not start"
start_headless
wait_log "APC: Connected"
# Once every polled command has answered (B is the last of the scan list).
poll 100 bash -c "upsc ups@127.0.0.1:$port battery.voltage >/dev/null 2>&1" ||
    fail "upsc does not read battery.voltage"
upsc "ups@127.0.0.1:$port" >"$work/upsc.txt" 2>/dev/null
grep -q -x "ups.status: OL" "$work/upsc.txt" || fail "upsc does not read ups.status OL"
for name in ups.status ups.model ups.mfr battery.charge battery.runtime battery.voltage \
    input.voltage ups.load ups.power ups.realpower ups.power.nominal ups.firmware ups.id \
    ups.test.result battery.date device.type driver.name driver.parameter.port; do
    grep -q "^$name: ." "$work/upsc.txt" || fail "upsc has no $name"
done
grep -q -x "ups.model: SMART-UPS 1000" "$work/upsc.txt" || fail "upsc reads another model"
grep -q -x "driver.parameter.port: $work/ups" "$work/upsc.txt" || fail "upsc reads another port"
[ "$(upsc -l "127.0.0.1:$port" 2>/dev/null)" = ups ] || fail "upsc -l does not list ups"
/usr/bin/python3 - "$port" >"$work/pynut.txt" <<'PY'
import sys, PyNUT
client = PyNUT.PyNUTClient(host="127.0.0.1", port=int(sys.argv[1]))
print(client.GetUPSList())
for name in sorted(client.GetUPSVars("ups")):
    print(name.decode())
PY
head -n 1 "$work/pynut.txt" | grep -q "b'ups': b'Test rack'" || fail "PyNUT lists no UPS"
tail -n +2 "$work/pynut.txt" >"$work/pynut-names.txt"
cut -d: -f1 "$work/upsc.txt" | sort >"$work/upsc-names.txt"
diff "$work/upsc-names.txt" "$work/pynut-names.txt" || fail "PyNUT and upsc list different variables"

[ "$(upscmd -l "ups@127.0.0.1:$port" 2>/dev/null | grep -c .)" -eq 1 ] ||
    fail "upscmd lists instant commands"
if upscmd -u primary -p "prim pw 2" "ups@127.0.0.1:$port" load.off >"$work/upscmd.txt" 2>&1; then
    fail "upscmd was not refused"
fi
grep -q "ACCESS-DENIED" "$work/upscmd.txt" || fail "upscmd was refused with another word"
[ -z "$(upsrw "ups@127.0.0.1:$port" 2>/dev/null)" ] || fail "upsrw lists variables to set"
if upsrw -s ups.id=x -u primary -p "prim pw 2" "ups@127.0.0.1:$port" >"$work/upsrw.txt" 2>&1; then
    fail "upsrw was not refused"
fi
grep -q "ACCESS-DENIED" "$work/upsrw.txt" || fail "upsrw was refused with another word"
# The UPS received nothing but the monitor's own commands.
sent=$(sed -n 's/.* rx 0x\([0-9A-F][0-9A-F]\) .*/\1/p' "$work/upssim.log" | sort -u | tr '\n' ' ')
for byte in $sent; do
    case $byte in
        59 | 01 | 61 | 78 | 58 | 62 | 63 | 79 | 51 | 66 | 6A | 4C | 50 | 42) ;;
        *) fail "the UPS received 0x$byte, which the monitor never sends (all: $sent)" ;;
    esac
done

upsmon_start watch secondary sec-pw-1 secondary
wait_log "NUT: secondary@127.0.0.1 logged in"
poll 100 has_event watch ONLINE || true
control unplug
wait_log "APC: Disconnected"
poll 300 has_event watch COMMBAD || fail "upsmon saw no COMMBAD when the line was lost"
control replug
connected_twice() { [ "$(count "APC: Connected")" -ge 2 ]; }
poll 300 connected_twice ||
    fail "the monitor did not connect again"
poll 300 has_event watch COMMOK || fail "upsmon saw no COMMOK when the line was back"
[ ! -e "$work/upsmon-watch/shutdown" ] || fail "a lost line on line power shut a machine down"
echo "watch: $(events watch | tr '\n' ' ')"
kill "$upsmon_watch"
stop_headless
kill "$sim"
# From start to SIGTERM the settings file was opened once: every part of the
# program took its sections from that one read.
reads=$(grep -c "OPEN" "$work/opens.txt" || true)
[ "$reads" -eq 1 ] || fail "the monitor opened its settings file $reads times"

echo "nut_clients_test headless: ok"
exit 0
fi

echo "== 3. in a window under openbox: not monitoring until START and after STOP"
port=$(free_port)
settings "$port"
start_sim
start_x
start_window
wait_log "NUT: listening on 127.0.0.1 port $port"
poll 300 find_window || fail "no window"
# upsc ends with status 1 on an error, so its words are looked at, not its status.
not_monitoring() { [[ $(upsc "ups@127.0.0.1:$port" ups.status 2>&1 || true) == *"Driver not connected"* ]]; }
not_monitoring || fail "before START the server does not say the driver is not connected"
click_until 40 16 has "APC: Connected" || fail "START did not connect"
poll 100 bash -c "upsc ups@127.0.0.1:$port ups.status 2>/dev/null | grep -q -x OL" ||
    fail "upsc does not read ups.status OL in the window's run"
click_until 120 16 has "APC: Disconnected" || fail "STOP did not stop"
not_monitoring || fail "after STOP the server does not say the driver is not connected"
stop_monitor 0
echo "nut_clients_test window: ok"
