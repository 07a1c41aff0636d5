# Shared by the tests that run the real monitor against the simulator as an
# operator would, with NUT's upsmon beside it (sourced, not run; session.sh
# first). monitor_session_begin NAME MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
# makes the work folder; when the suite runs as root, the monitor and the
# simulator run as nobody, and the folder is theirs.
upsmon_bin=/lib/nut/upsmon  # the program itself; /sbin/upsmon only checks /etc/nut first
monitor_session_begin() {
    session_begin "$1" "$2" "$4" "$5"
    trap 'rm -rf "$artifacts"/upsmon-*; cp -r "$work"/upsmon-* "$artifacts/" 2>/dev/null || true; session_end' EXIT
    cp "$3" "$work/upssim"
    for tool in upsc "$upsmon_bin" openbox; do
        command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps"
    done
    as_user=()
    if [ "$(id -u)" -eq 0 ]; then
        chmod 755 "$work"
        own "$work"
        as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
    log=$work/ulmora-monitor.log
}
own() { [ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$@"; }
# russian_locale: a Russian UTF-8 locale of the test's own, so that the
# system's texts (Отказано в доступе) go through the program's conversions;
# ru is the environment that runs the program in it, run runs it so as the
# service's user. The settings of these tests ask for a UTF-8 log.
russian_locale() {
    mkdir -p "$work/locale"
    localedef -i ru_RU -f UTF-8 "$work/locale/ru_RU.UTF-8" >/dev/null 2>&1 ||
        [ -f "$work/locale/ru_RU.UTF-8/LC_CTYPE" ] || fail "cannot build the ru_RU.UTF-8 locale"
    own "$work/locale"
    ru=(env HOME="$work" LOCPATH="$work/locale" LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8)
    run() { "${as_user[@]}" "${ru[@]}" "$work/ulmora-monitor" "$@"; }
    has() { [ -f "$log" ] && grep -q -F -- "$1" "$log"; }
}
free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
has() { [ -f "$log" ] && LC_ALL=C grep -a -q -F -- "$(iconv -f UTF-8 -t WINDOWS-1251 <<<"$1")" "$log"; }
count() { LC_ALL=C grep -a -c -F -- "$(iconv -f UTF-8 -t WINDOWS-1251 <<<"$1")" "$log" || true; }
# line_of TEXT: the number of the first log line that holds TEXT.
line_of() {
    LC_ALL=C grep -a -n -F -- "$(iconv -f UTF-8 -t WINDOWS-1251 <<<"$1")" "$log" | head -n 1 |
        cut -d: -f1
}
# logged_before FIRST SECOND: both are in the log, FIRST on an earlier line.
logged_before() {
    local first second
    first=$(line_of "$1")
    second=$(line_of "$2")
    [ -n "$first" ] && [ -n "$second" ] && [ "$first" -lt "$second" ]
}
wait_log() { poll "${2:-600}" has "$1" || fail "the log has no line with: $1"; }

# settings PORT [MORE]: the monitor's settings, with two users of the server,
# and MORE (sections, UTF-8) at the end.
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
${2:-}
INI
    chmod 600 "$work/ulmora-monitor.ini"
    own "$work/ulmora-monitor.ini"
}
# start_sim [OPTIONS]: the simulator with a real unit's timing; control
# commands go through control.
start_sim() {
    rm -f "$work/ups"
    # Each simulator writes a log of its own; the earlier ones are kept.
    [ ! -f "$work/upssim.log" ] || mv "$work/upssim.log" "$work/upssim-$(date +%s%N).log.txt"
    : >"$work/control"
    own "$work/control"
    "${as_user[@]}" "$work/upssim" --link "$work/ups" --pace --log "$work/upssim.log" \
        --control "$work/control" "$@" </dev/null >/dev/null 2>&1 &
    sim=$!
    pids+=($sim)
    poll 100 test -e "$work/ups" || fail "the simulator did not start"
}
control() { echo "$1" >>"$work/control"; }
# start_named_sim NAME [OPTIONS]: one more simulator, for the UPS NAME of
# several: its line $work/ups-NAME, its control file $work/control-NAME
# (control_of NAME COMMAND), its log $work/upssim-NAME.log; its PID in sim_NAME.
start_named_sim() {
    local name=$1
    shift
    rm -f "$work/ups-$name"
    : >"$work/control-$name"
    own "$work/control-$name"
    "${as_user[@]}" "$work/upssim" --link "$work/ups-$name" --pace \
        --log "$work/upssim-$name.log" --control "$work/control-$name" "$@" \
        </dev/null >/dev/null 2>&1 &
    pids+=($!)
    eval "sim_${name//[-.]/_}=$!"
    poll 100 test -e "$work/ups-$name" || fail "the simulator of $name did not start"
}
control_of() { echo "$2" >>"$work/control-$1"; }
# ups_section NAME [KEY=VALUE...]: a [ups NAME] section on the simulator
# start_named_sim NAME made, with these keys besides.
ups_section() {
    local name=$1
    shift
    printf '[ups %s]\nPortName=%s\n' "$name" "$work/ups-$name"
    for line in "$@"; do printf '%s\n' "$line"; done
}
# start_http_monitor [SECTIONS]: the monitor headless against the simulator,
# its NUT server on $nut_port and its HTTP face on $http_port (free ports,
# loopback), with these sections besides, once it listens and is connected.
start_http_monitor() {
    nut_port=$(free_port)
    http_port=$(free_port)
    settings "$nut_port" "[http]
Listen=127.0.0.1
Port=$http_port
${1:-}"
    start_sim
    start_headless
    wait_log "HTTP: listening on 127.0.0.1 port $http_port"
    wait_log "APC: Connected"
}
start_headless() {
    "${as_user[@]}" env HOME="$work" "$work/ulmora-monitor" --headless 2>>"$work/stderr.txt" &
    app=$!
    pids+=($app)
}
# upsmon_start NAME USER PASSWORD ROLE [MINSUPPLIES UPS...]: upsmon with its
# own folder, a shutdown command that writes a file and a notify command that
# records the events (events NAME; with the UPS of each, ups_events NAME); its
# PID in upsmon_NAME. It monitors ups with MINSUPPLIES 1, or each UPS named
# (one MONITOR line each, power value 1) with the MINSUPPLIES given.
upsmon_start() {
    local dir=$work/upsmon-$1 minsupplies=${5:-1} ups=(ups) name
    [ $# -le 5 ] || ups=("${@:6}")
    mkdir -p "$dir"
    printf '#!/bin/sh\necho "$NOTIFYTYPE" >>%s/events\necho "$UPSNAME $NOTIFYTYPE" >>%s/ups-events\n' \
        "$dir" "$dir" >"$dir/notify"
    chmod 755 "$dir/notify"
    {
        for name in "${ups[@]}"; do
            echo "MONITOR $name@127.0.0.1:$port 1 $2 \"$3\" $4"
        done
        echo "MINSUPPLIES $minsupplies"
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
# ups_events NAME: "UPS@HOST:PORT EVENT" per line, as upsmon NAME told them.
ups_events() { cat "$work/upsmon-$1/ups-events" 2>/dev/null || true; }
has_ups_event() { ups_events "$1" | grep -q -x -F "$2@127.0.0.1:$port $3"; }
stop_headless() {
    stop_monitor 0
    tail -c 40 "$log" | LC_ALL=C grep -a -q "] Terminated" || fail "no closing line"
    has "] Terminating thread..." || fail "the worker was not stopped the usual way"
}
# start_x: Xvfb and openbox; DISPLAY set.
start_x() {
    exec 3< <(exec Xvfb -displayfd 1 -noreset -screen 0 "${1:-800x700}x24" -nolisten tcp 2>/dev/null)
    pids+=($!)
    read -r -t 60 -u 3 display_number || fail "Xvfb did not start"
    export DISPLAY=:$display_number
    openbox --sm-disable >"$work/openbox.txt" 2>&1 &
    pids+=($!)
    poll 300 wm_running || fail "openbox did not start"
}
# click_until X Y COMMAND...: clicks the window at X,Y until COMMAND succeeds;
# a click that comes before the window takes input is simply repeated.
click_until() {
    local x=$1 y=$2
    shift 2
    for _ in $(seq 30); do
        xdotool mousemove --window "$window" "$x" "$y" click 1 2>/dev/null || true
        poll 20 "$@" && return 0
    done
    return 1
}
start_window() {
    "${as_user[@]}" env HOME="$work" DISPLAY="$DISPLAY" "$work/ulmora-monitor" \
        2>>"$work/stderr.txt" &
    app=$!
    pids+=($app)
}
# The protective shutdown's cases: a command that records that it ran ($ran),
# case by case ($case_name).
command_runs() { poll 600 test -e "$ran" || fail "$case_name: the command did not run"; }
no_command() { [ ! -e "$ran" ] || fail "$case_name: the command ran"; }
# The line is away: the worker says so every 5 s; two such lines take 5 s at least.
unplugged_for_a_while() {
    local failed="TThreadComm.Execute Unable to open device"
    local before
    before=$(count "$failed")
    poll 600 bash -c "[ \$(LC_ALL=C grep -a -c -F '$failed' '$log') -ge $((before + 2)) ]" ||
        fail "$case_name: the worker did not try the lost line again"
}
