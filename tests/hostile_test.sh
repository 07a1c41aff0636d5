#!/usr/bin/env bash
# Hostile input against the real program, headless, as an attacker or a bad
# cable would send it.
#   line: the simulator sends line noise around alert characters, single odd
#     status registers, lone alerts while the mains never fail, and noise
#     just before the cable is pulled; with Q polled and not, and Countdown=0
#     so that any decision would run the command at once. None of it shuts
#     down; a real battery low still does. A unit's hostile texts (control
#     bytes, a line feed, bytes from 0x80 up) reach --status, --history, the
#     log and upsc harmless: one line each, valid UTF-8.
#   network: strangers on loopback. A flood of connections that never send a
#     byte fills MaxConnections, and a secondary upsmon still logs in and
#     shuts down on the forced-shutdown flag; a password guesser is slowed
#     while upsc and an honest login are served beside it; a flood of bad
#     requests and failed logins from many addresses leaves the line of the
#     forced shutdown in the log (with a small LogMaxSize).
#   http: strangers at the HTTP face, each attack for a few seconds while a
#     probe asks /metrics (and the status page) every 50 ms and upsc asks
#     the NUT server every second (tests/http_attack.py): 64 connections
#     sending a byte every 3 s, 2,000 silent connections from 2,000
#     loopback addresses, 70 silent ones that come back as soon as they are
#     closed, 16 ten-year history queries at once; and a request of 200
#     arguments. Every probe is answered within 2 s (an availability bound,
#     not a speed: the figures are bench/run's), upsc always, and the log
#     stays short.
# The monitor and the simulator run as nobody when the suite runs as root.
# Every wait waits for a log line, a file, a byte at the simulator or a
# reply, with a generous limit; every flood is bounded in count and time.
# Usage: hostile_test.sh line|network|http MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
mode=$1 monitor=$2 upssim=$3 catalogue=$4 artifacts=$5

source "$(dirname "$0")/session.sh"
source "$(dirname "$0")/monitor_session.sh"
monitor_session_begin "hostile-$mode" "$monitor" "$upssim" "$catalogue" "$artifacts"
ran=$work/command-ran
case_name=""

# hostile_settings PORT SCAN MORE: the monitor's settings with the scan
# list SCAN (cmd=interval, blank-separated), a shutdown that records that it
# ran, and MORE at the end.
hostile_settings() {
    local i=0 entry
    {
        echo "[comm]"
        echo "PortName=$work/ups"
        echo "[ScanParams]"
        echo "count=$(wc -w <<<"$2")"
        for entry in $2; do
            echo "cmd$i=#${entry%=*}"
            echo "int$i=${entry#*=}"
            i=$((i + 1))
        done
        echo "[nut]"
        echo "Listen=127.0.0.1"
        echo "Port=$1"
        echo "[nut.user secondary]"
        echo "Password=sec-pw-1"
        echo "Role=secondary"
        echo "[nut.user primary]"
        echo "Password=\"prim pw 2\""
        echo "Role=primary"
        echo "[shutdown]"
        echo "Command=touch $ran"
        echo "Countdown=0"
        echo "LinkLostSeconds=1"
        echo "SecondariesWait=30"
        echo "${3:-}"
    } >"$work/ulmora-monitor.ini"
    chmod 600 "$work/ulmora-monitor.ini"
    own "$work/ulmora-monitor.ini"
}

# run_case NAME SCAN [MORE [CONTROL...]]: a fresh simulator and monitor,
# connected; the simulator has taken each CONTROL line (its replies at the
# connection, say) before the monitor starts.
run_case() {
    echo "== $1"
    [ -z "${app:-}" ] || ! kill -0 "$app" 2>/dev/null || stop_headless
    [ -z "${sim:-}" ] || kill "$sim" 2>/dev/null || true
    [ ! -f "$log" ] || mv "$log" "$work/$(tr ' ,=' '___' <<<"$case_name").log.txt"
    case_name=$1
    rm -f "$ran"
    port=$(free_port)
    hostile_settings "$port" "$2" "${3:-}"
    shift $(($# < 3 ? $# : 3))
    start_sim
    local line
    for line in "$@"; do control "$line"; done
    poll 100 bash -c "[ \$(grep -c ' control ' '$work/upssim.log') -ge $# ]" ||
        fail "$case_name: the simulator did not take its control lines"
    start_headless
    wait_log "APC: Connected"
}
received() { grep -c "rx 0x$1 " "$work/upssim.log" || true; }
# after_polls HEX N [FROM]: waits until the simulator has received the
# command HEX N more times than FROM (default: now): the monitor has taken in
# everything sent before.
after_polls() {
    local target=$((${3:-$(received "$1")} + $2))
    poll 300 bash -c "[ \$(grep -c 'rx 0x$1 ' '$work/upssim.log') -ge $target ]" ||
        fail "$case_name: the UPS was not polled again"
}
# plain_text FILE ENCODING: the file is text in ENCODING without a control
# character but the line ends (LF, and CR before it).
plain_text() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import sys, unicodedata
text = open(sys.argv[1], "rb").read().replace(b"\r\n", b"\n")
try:
    text = text.decode(sys.argv[2])
except UnicodeDecodeError as e:
    sys.exit(f"{sys.argv[1]}: not {sys.argv[2]}: {e}")
bad = [c for c in text if c != "\n" and unicodedata.category(c) == "Cc"]
if bad:
    sys.exit(f"{sys.argv[1]}: control characters {bad!r}")
PY
}
no_alarm() {
    [ "$(count "ALARM Raised: \"$1\"")" -eq 0 ] || fail "$case_name: noise raised \"$1\""
}

if [ "$mode" = line ]; then
    # The issue's probe: an alert character between high bytes is noise.
    probe='send \x80\x81!\x82%\x83'
    for polled in "Q=500 L=500" "L=500 f=1000"; do
        q=polled
        [[ $polled == *Q=* ]] || q="not polled"
        run_case "noise and lone alerts, Q $q" "$polled"
        noises=$(count "APC: line noise")
        control "$probe"
        poll 300 bash -c "[ \$(LC_ALL=C grep -a -c 'APC: line noise' '$log') -gt $noises ]" ||
            fail "$case_name: the noise was not logged"
        after_polls 4C 2
        no_alarm "!"
        no_alarm "%"
        no_command
        # A real alert shows, but the mains never failed: the register says so.
        asked=$(received 51)
        control "alert !"
        wait_log 'APC: ALARM Raised: "!"'
        after_polls 51 1 "$asked"
        after_polls 4C 2
        no_command
        if [ "$q" = "not polled" ]; then
            wait_log 'APC: Q is not polled: asked once to confirm the alert "!"'
        else
            # One odd reading at a time, each followed by readings on line.
            for odd in 50 F0 FF +50; do
                control "answer Q $odd"
                after_polls 51 3
                no_command
            done
            wait_log 'APC: line noise: the status register "FF" says on line and on battery at once'
        fi
        [ "$(count "SHUTDOWN")" -eq 0 ] || fail "$case_name: a decision was taken"

        run_case "noise, then the cable pulled, Q $q" "$polled"
        control "$probe"
        wait_log "APC: line noise"
        control unplug
        wait_log "APC: Disconnected"
        unplugged_for_a_while
        no_command
        [ "$(count "SHUTDOWN")" -eq 0 ] || fail "$case_name: a decision was taken"

        run_case "a real battery low, Q $q" "$polled"
        wait_log "Настройки [shutdown]: выключение компьютера включено: батарея разряжена, связь потеряна на батареях 1 с; отсчёт 0 с, ожидание клиентов NUT до 30 с"
        control "power fail"
        control "power low"
        command_runs
        wait_log "APC: SHUTDOWN - Батарея разряжена. Выключение сейчас."
    done

    # A unit that falls silent: each attempt to reach it again says why it
    # failed, beside the line lost, until the counting takes over.
    run_case "a silent unit" "Q=500 L=500"
    control "silence on"
    wait_log "APC: Disconnected"
    asked=$(received 59)
    after_polls 59 2 "$asked"
    silent_errors() { [ "$(count "APC: communication error")" -ge 3 ]; }
    poll 300 silent_errors || fail "$case_name: a failed attempt logged no communication error"
    attempts=$(($(received 59) - asked))
    errors=$(count "APC: communication error")
    # The poll that found the silence, then one for each attempt (the last
    # one may still be waiting for its answer).
    [ "$errors" -le $((attempts + 1)) ] && [ "$errors" -ge "$attempts" ] ||
        fail "$case_name: $errors communication errors for $attempts attempts"
    stop_headless

    # A unit whose texts are hostile: a screen clear, NUL, BS and CR in its
    # model, an LF in its firmware that would forge a line of --status, an
    # OSC title in its self-test, a cursor move in its battery date, bytes
    # from 0x80 up in its serial number. Terminals get one line per field
    # and no control byte (the bytes from 0x80 up read as Windows-1251); NUT
    # clients get ASCII, with '?' for every other byte, as upsc takes it; the
    # log holds none of it raw.
    run_case "hostile identity replies" "Q=500 L=500 n=1000" "" \
        'answer \x01 Smart\x1B[2J\x00\x08\x0DUPS' \
        'answer b 60.11.I\x0AFSD:\x20forged' \
        'answer X N\x1B]0;owned\x07G' \
        'answer x 11/04/24\x1B[1A' \
        'always n QS\xC8\xC1\xCF\x80\xFF\x98'
    after_polls 6E 1 0
    after_polls 4C 2
    run_user() { "${as_user[@]}" env HOME="$work" "$work/ulmora-monitor" "$@"; }
    # starts_line FILE PREFIX: a line of FILE starts with PREFIX, as it stands.
    starts_line() { PREFIX=$2 awk 'index($0, ENVIRON["PREFIX"]) == 1 { found = 1 } END { exit !found }' "$1"; }
    run_user --status >"$work/status.txt" || fail "$case_name: --status failed"
    plain_text "$work/status.txt" UTF-8 || fail "$case_name: --status printed control bytes"
    # What names the unit stands in the block "ИБП", indented.
    for want in '  Модель ИБП: Smart\x1B[2J\x00\x08\x0DUPS' \
        '  Версия микропрограммы: 60.11.I\x0AFSD: forged' \
        'Результат последнего самотестирования: N\x1B]0;owned\x07G (' \
        '  Серийный номер: QSИБПЂя\x98'; do
        starts_line "$work/status.txt" "$want" || fail "$case_name: --status has no line: $want"
    done
    ! grep -q '^FSD' "$work/status.txt" || fail "$case_name: a reply forged a line of --status"
    # --history: the self-test is an event, written at once.
    history_read() {
        run_user --history >"$work/history.txt" 2>>"$work/stderr.txt" &&
            grep -q -F "последний самотест: N" "$work/history.txt"
    }
    poll 300 history_read || fail "$case_name: --history has no self-test"
    plain_text "$work/history.txt" UTF-8 || fail "$case_name: --history printed control bytes"
    starts_line "$work/history.txt" '  последний самотест: N\x1B]0;owned\x07G, прочитан ' ||
        fail "$case_name: --history shows the self-test otherwise"
    # upsc itself: no "addchar: discarding invalid character", and the text.
    upsc "ups@127.0.0.1:$port" >"$work/upsc.txt" 2>"$work/upsc-errors.txt" || fail "upsc failed"
    # (Debian's upsc always says "Init SSL without certificate database".)
    ! grep -v -x "Init SSL without certificate database" "$work/upsc-errors.txt" ||
        fail "$case_name: upsc warned"
    plain_text "$work/upsc.txt" ASCII || fail "$case_name: upsc got control bytes or no ASCII"
    for want in "ups.serial: QS??????" "ups.model: Smart?[2J???UPS" \
        "ups.firmware: 60.11.I?FSD: forged" "ups.test.result: N?]0;owned?G" \
        "battery.date: 11/04/24?[1A"; do
        grep -q -x -F -- "$want" "$work/upsc.txt" || fail "$case_name: upsc has no line: $want"
    done
    # The log (Windows-1251) and its echo on standard error (UTF-8).
    plain_text "$log" WINDOWS-1251 || fail "$case_name: the log holds control bytes"
    plain_text "$work/stderr.txt" UTF-8 || fail "$case_name: standard error holds control bytes"
    stop_headless

    # An administrator's slips: a misspelt key says so, and what stays armed.
    run_case "a misspelt key" "Q=500 L=500" "[shutdown]
Comand=true"
    wait_log "Настройки [shutdown] Comand: такого ключа нет, строка не действует; может быть, Command?"
    stop_headless
    echo "== no settings file"
    rm "$work/ulmora-monitor.ini"
    status=0
    "${as_user[@]}" env HOME="$work" "$work/ulmora-monitor" --headless 2>>"$work/stderr.txt" ||
        status=$?
    [ "$status" -eq 1 ] || fail "without its settings file the monitor ended with status $status"
    has "Без файла настроек монитор без окна не работает: $work/ulmora-monitor.ini" ||
        fail "without its settings file the monitor did not say so"
    echo "hostile_test line: ok"
    exit 0
fi

# --------------------------------------------------------------- http

if [ "$mode" = http ]; then
    http_port=$(free_port)
    run_case "attacks on the HTTP face" "Q=500 L=500 f=1000" "[http]
Listen=127.0.0.1
Port=$http_port"
    wait_log "HTTP: listening on 127.0.0.1 port $http_port"
    for attack in slow many reconnect history; do
        echo "-- $attack"
        timeout 120 /usr/bin/python3 "$(dirname "$0")/http_attack.py" "$attack" "$http_port" \
            "$port" 8 >"$work/attack-$attack.txt" 2>&1 ||
            fail "the $attack attack did not run: $(cat "$work/attack-$attack.txt")"
        cat "$work/attack-$attack.txt"
        # Every phase probed, none failed: each probe answered within 2 s.
        [ "$(grep -c -E '^(unloaded|attack|after) probes=[1-9][0-9]* failures=0 .* upsc_failures=0$' \
            "$work/attack-$attack.txt")" -eq 3 ] ||
            fail "$attack: a probe of /metrics or upsc was not answered in time"
        kill -0 "$app" || fail "$attack: the monitor has ended"
    done
    # The history was asked, and answered (with 400 while it holds no
    # reading yet) or told to come back.
    grep -q -E '^history .*(200|400)=[1-9]' "$work/attack-history.txt" ||
        fail "no history query was answered"
    ! grep -q -E '^history .*None=' "$work/attack-history.txt" ||
        fail "a history query got no answer"
    arguments=$(printf 'a%d=1&' $(seq 200))
    /usr/bin/python3 - "http://127.0.0.1:$http_port/metrics?$arguments" <<'PY' ||
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=10) as r:
    sys.exit(r.status != 200)
PY
        fail "a request of 200 arguments was not answered"
    [ "$(count "Not enough memory")" -eq 0 ] || fail "the library ran out of memory for a request"
    has "HTTP: MaxConnections=64 reached: " || fail "no connection made room for a newcomer"
    lines=$(wc -l <"$log")
    [ "$lines" -lt 400 ] || fail "the attacks wrote $lines lines"
    stop_headless
    echo "hostile_test http: ok"
    exit 0
fi

# --------------------------------------------------------------- network

# flood SECONDS ADDRESS:COUNT...: holds COUNT connections from each loopback
# ADDRESS that never send a byte, for at most SECONDS; ends early when the
# file $work/flood-stop appears. Writes $work/flood-ready once all are open.
flood() {
    /usr/bin/python3 - "$port" "$work" "$@" >"$work/flood.txt" 2>&1 <<'PY' &
import os, socket, sys, time
port, work, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
held = []
for address, n in (x.split(":") for x in sys.argv[4:]):
    for _ in range(int(n)):
        s = socket.socket()
        s.bind((address, 0))
        s.connect(("127.0.0.1", port))
        held.append(s)
open(os.path.join(work, "flood-ready"), "w").close()
end = time.monotonic() + seconds
while time.monotonic() < end and not os.path.exists(os.path.join(work, "flood-stop")):
    time.sleep(0.1)
print("held", len(held))
PY
    flood_pid=$!
    pids+=($flood_pid)
    poll 300 test -e "$work/flood-ready" || fail "the flood did not start"
}
stop_flood() {
    touch "$work/flood-stop"
    poll 300 bash -c "! kill -0 $flood_pid 2>/dev/null" || fail "the flood did not end"
    rm -f "$work/flood-stop" "$work/flood-ready"
}

# 64 silent connections, 16 from the clients' own address: MaxConnections and
# MaxConnectionsPerAddress at their defaults are both full.
run_case "a flood of silent connections, and a secondary upsmon" "Q=500 L=500 f=1000 j=1000"
flood 50 127.0.0.1:16 127.0.0.2:16 127.0.0.3:16 127.0.0.4:16
upsmon_start secondary secondary sec-pw-1 secondary
wait_log "NUT: secondary@127.0.0.1 logged in"
wait_log "MaxConnectionsPerAddress=16 reached: 127.0.0.1, silent and not logged in, closed to make room for 127.0.0.1"
upsc "ups@127.0.0.1:$port" ups.status >"$work/upsc-flood.txt" 2>&1 ||
    fail "upsc was locked out by the flood: $(cat "$work/upsc-flood.txt")"
control "power fail"
control "power low"
wait_log "APC: SHUTDOWN - флаг FSD установлен для клиентов NUT; ждём, пока они отключатся (до 30 с)"
poll 600 test -e "$work/upsmon-secondary/shutdown" || fail "the secondary did not shut down"
command_runs
logged_before "NUT: secondary@127.0.0.1 logged out" "APC: SHUTDOWN - команда выключения запущена" ||
    fail "the command did not wait for the secondary"
stop_flood
kill "$upsmon_secondary" 2>/dev/null || true

run_case "a guesser and honest clients side by side" "Q=500 L=500"
# Eight logins with a wrong password from 127.0.0.2, one connection each;
# each line tells how long the reply to LOGIN took, in ms.
/usr/bin/python3 - "$port" 8 >"$work/guesses.txt" <<'PY' &
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
for i in range(n):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", port))
    f = s.makefile("rwb", buffering=0)
    f.write(b"USERNAME secondary\n"); f.readline()
    f.write(b"PASSWORD guess-%d\n" % i); f.readline()
    start = time.monotonic()
    f.write(b"LOGIN ups\n")
    reply = f.readline().strip().decode()
    print(i + 1, reply, int((time.monotonic() - start) * 1000), flush=True)
    s.close()
PY
guesser=$!
pids+=($guesser)
# Once the guesser is slowed, the honest ones are served beside it.
poll 300 bash -c "[ \$(wc -l <'$work/guesses.txt') -ge 6 ]" || fail "the guesser did not get far"
upsc "ups@127.0.0.1:$port" ups.status >/dev/null 2>&1 || fail "upsc was not served"
upsmon_start secondary secondary sec-pw-1 secondary
wait_log "NUT: secondary@127.0.0.1 logged in"
poll 900 bash -c "! kill -0 $guesser 2>/dev/null" || fail "the guesser did not end"
grep -c "ERR ACCESS-DENIED" "$work/guesses.txt" | grep -q -x 8 || fail "a guess was not refused"
# The sixth and later replies waited (at least half a second each).
awk '$1 >= 6 && $3 < 400 { bad = 1 } END { exit bad }' "$work/guesses.txt" ||
    fail "guessing was not slowed: $(tr '\n' ' ' <"$work/guesses.txt")"
[ "$(count "from 127.0.0.2: wrong password")" -eq 5 ] || fail "the failed logins were not limited"
kill "$upsmon_secondary" 2>/dev/null || true

run_case "a log flood, then the forced shutdown" "Q=500 L=500" "[main]
LogMaxSize=20000"
upsmon_start primary primary "prim pw 2" primary
wait_log "NUT: primary@127.0.0.1 logged in"
# bad_requests N: N connections from 60 loopback addresses, each sending
# binary garbage, one failed login each from 20 more.
bad_requests() {
    /usr/bin/python3 - "$port" "$1" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
for i in range(n):
    s = socket.socket()
    s.bind(("127.0.1.%d" % (1 + i % 60), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"\x16\x03\x01\x00\xa5")
    s.recv(100)
    s.close()
for i in range(20):
    s = socket.socket()
    s.bind(("127.0.2.%d" % (1 + i), 0))
    s.connect(("127.0.0.1", port))
    f = s.makefile("rwb", buffering=0)
    for line in (b"USERNAME nobody\n", b"PASSWORD x\n", b"LOGIN ups\n"):
        f.write(line); f.readline()
    s.close()
PY
}
bad_requests 3000
"$upsmon_bin" -c fsd -P "$upsmon_primary" >/dev/null 2>&1
wait_log "NUT: forced shutdown (FSD) set by primary@127.0.0.1"
bad_requests 3000
after_polls 4C 2
# The log and the file it was rotated into, if it was.
whole_log() {
    [ ! -f "$log.1" ] || cat "$log.1"
    cat "$log"
}
whole_log | LC_ALL=C grep -a -q -F "NUT: forced shutdown (FSD) set by primary@127.0.0.1" ||
    fail "the flood rotated the FSD line out of the log"
lines=$(whole_log | wc -l)
[ "$lines" -lt 400 ] || fail "the flood wrote $lines lines"
stop_headless
echo "hostile_test network: ok"
