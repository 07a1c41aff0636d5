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
# Usage: nut_clients_test.sh MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
monitor=$1 upssim=$2 catalogue=$3 artifacts=$4

source "$(dirname "$0")/session.sh"
session_begin nut "$monitor" "$catalogue" "$artifacts"
trap 'rm -rf "$artifacts"/upsmon-*; cp -r "$work"/upsmon-* "$artifacts/" 2>/dev/null || true; session_end' EXIT
cp "$upssim" "$work/upssim"
upsmon_bin=/lib/nut/upsmon  # the program itself; /sbin/upsmon only checks /etc/nut first
for tool in upsc upscmd upsrw "$upsmon_bin" openbox; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps"
done
/usr/bin/python3 -c 'import PyNUT' 2>/dev/null || fail "python3-nut is missing"

as_user=()
own() { [ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$@"; }
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$work"
    own "$work"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
log=$work/ulmora-monitor.log
has() { [ -f "$log" ] && LC_ALL=C grep -a -q -F -- "$1" "$log"; }
count() { LC_ALL=C grep -a -c -F -- "$1" "$log" || true; }
wait_log() { poll 600 has "$1" || fail "the log has no line with: $1"; }

# settings PORT: the monitor's settings, with two users of the server.
settings() {
    cat >"$work/ulmora-monitor.ini" <<INI
[comm]
PortName=$work/ups
[ScanParams]
count=6
cmd0=#Q
int0=500
cmd1=#f
cmd2=#j
cmd3=#L
cmd4=#P
cmd5=#B
[nut]
Listen=127.0.0.1
Port=$1
Description=Test rack
[nut.user secondary]
Password=sec-pw-1
Role=secondary
[nut.user primary]
; a password with blanks travels quoted
Password="prim pw 2"
Role=primary
INI
    chmod 600 "$work/ulmora-monitor.ini"
    own "$work/ulmora-monitor.ini"
}
start_sim() {
    rm -f "$work/ups"
    : >"$work/control"
    own "$work/control"
    "${as_user[@]}" "$work/upssim" --link "$work/ups" --pace --log "$work/upssim.log" \
        --control "$work/control" "$@" </dev/null >/dev/null 2>&1 &
    sim=$!
    pids+=($sim)
    poll 100 test -e "$work/ups" || fail "the simulator did not start"
}
control() { echo "$1" >>"$work/control"; }
start_headless() {
    "${as_user[@]}" env HOME="$work" "$work/ulmora-monitor" --headless 2>>"$work/stderr.txt" &
    app=$!
    pids+=($app)
}
# upsmon_start NAME USER PASSWORD ROLE: upsmon with its own folder, a shutdown
# command that writes a file and a notify command that records the events.
upsmon_start() {
    local dir=$work/upsmon-$1
    mkdir -p "$dir"
    printf '#!/bin/sh\necho "$NOTIFYTYPE" >>%s/events\n' "$dir" >"$dir/notify"
    chmod 755 "$dir/notify"
    {
        echo "MONITOR ups@127.0.0.1:$port 1 $2 \"$3\" $4"
        echo "MINSUPPLIES 1"
        echo "SHUTDOWNCMD \"/bin/touch $dir/shutdown\""
        echo "NOTIFYCMD $dir/notify"
        for event in ONLINE ONBATT LOWBATT FSD COMMOK COMMBAD SHUTDOWN NOCOMM; do
            echo "NOTIFYFLAG $event EXEC"
        done
        echo "POLLFREQ 1"
        echo "POLLFREQALERT 1"
        echo "HOSTSYNC 5"
        echo "DEADTIME 3"
        echo "FINALDELAY 0"
        echo "POWERDOWNFLAG $dir/killpower"
        echo "RUN_AS_USER root"
    } >"$dir/upsmon.conf"
    chmod 600 "$dir/upsmon.conf"
    # upsmon keeps its PID file in /run/nut whatever it is told: each one gets
    # a /run/nut of its own, so that two can run side by side.
    local private=(unshare --mount --propagation private)
    [ "$(id -u)" -eq 0 ] || private=(unshare --user --map-root-user --mount --propagation private)
    NUT_CONFPATH=$dir NUT_STATEPATH=$dir NUT_ALTPIDPATH=$dir "${private[@]}" sh -c \
        'mkdir -p /run/nut && mount -t tmpfs tmpfs /run/nut && exec "$0" -F -p' \
        "$upsmon_bin" >"$dir/output.txt" 2>&1 &
    pids+=($!)
    eval "upsmon_$1=$!"
}
events() { cat "$work/upsmon-$1/events" 2>/dev/null || true; }
has_event() { events "$1" | grep -q -x "$2"; }
stop_headless() {
    stop_monitor 0
    tail -c 40 "$log" | LC_ALL=C grep -a -q "] Terminated" || fail "no closing line"
    has "] Terminating thread..." || fail "the worker was not stopped the usual way"
}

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
secondary_out=$(LC_ALL=C grep -a -n -F "NUT: secondary@127.0.0.1 logged out" "$log" | cut -d: -f1)
primary_out=$(poll 100 has "NUT: primary@127.0.0.1 logged out" &&
    LC_ALL=C grep -a -n -F "NUT: primary@127.0.0.1 logged out" "$log" | cut -d: -f1)
[ -n "$secondary_out" ] && [ -n "$primary_out" ] && [ "$secondary_out" -lt "$primary_out" ] ||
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
poll 300 bash -c "[ \$(LC_ALL=C grep -a -c 'APC: Connected' '$log') -ge 2 ]" ||
    fail "the monitor did not connect again"
poll 300 has_event watch COMMOK || fail "upsmon saw no COMMOK when the line was back"
[ ! -e "$work/upsmon-watch/shutdown" ] || fail "a lost line on line power shut a machine down"
echo "watch: $(events watch | tr '\n' ' ')"
kill "$upsmon_watch"
stop_headless
kill "$sim"

echo "== 3. in a window under openbox: not monitoring until START and after STOP"
mv "$log" "$work/run2.log"
port=$(free_port)
settings "$port"
start_sim
exec 3< <(exec Xvfb -displayfd 1 -screen 0 800x700x24 -nolisten tcp 2>/dev/null)
pids+=($!)
read -r -t 60 -u 3 display_number || fail "Xvfb did not start"
export DISPLAY=:$display_number
openbox --sm-disable >"$work/openbox.txt" 2>&1 &
pids+=($!)
wm_running() { [[ $(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null) == *"window id"* ]]; }
poll 300 wm_running || fail "openbox did not start"
"${as_user[@]}" env HOME="$work" DISPLAY="$DISPLAY" "$work/ulmora-monitor" 2>>"$work/stderr.txt" &
app=$!
pids+=($app)
wait_log "NUT: listening on 127.0.0.1 port $port"
poll 300 find_window || fail "no window"
# upsc ends with status 1 on an error, so its words are looked at, not its status.
not_monitoring() { [[ $(upsc "ups@127.0.0.1:$port" ups.status 2>&1 || true) == *"Driver not connected"* ]]; }
not_monitoring || fail "before START the server does not say the driver is not connected"
started() { has "APC: Connected"; }
for _ in $(seq 30); do
    xdotool mousemove --window "$window" 40 16 click 1 2>/dev/null || true
    poll 20 started && break
done
started || fail "START did not connect"
poll 100 bash -c "upsc ups@127.0.0.1:$port ups.status 2>/dev/null | grep -q -x OL" ||
    fail "upsc does not read ups.status OL in the window's run"
stopped() { has "APC: Disconnected"; }
for _ in $(seq 30); do
    xdotool mousemove --window "$window" 120 16 click 1 2>/dev/null || true
    poll 20 stopped && break
done
stopped || fail "STOP did not stop"
not_monitoring || fail "after STOP the server does not say the driver is not connected"
stop_monitor 0
echo "nut_clients_test: ok"
