#!/usr/bin/env bash
# The history as an owner meets it, with the real program headless as the
# service's user (nobody when the suite runs as root) in a Russian UTF-8
# locale, against the simulator's power-failure cycle with a real unit's
# timing:
#   1. a power failure recorded whole: --history lists it with its length
#      and its cause, read beside the running monitor;
#   2. SIGKILL during the next one: --history-csv has every reading up to a
#      second before the kill, --history the failure still open;
#   3. a restart once the power is back: the open failure ends "не менее",
#      both are listed, and the input voltage reaches across both, by its
#      letter and by its description; the battery's date without x polled
#      (read with the identity) and a self-test polled once in 23 days (read
#      at the first cycle);
#   4. a damaged file: moved aside with one line naming both names, and a
#      new history started;
#   5. a read-only folder, and (as root) a full disk: one line, and
#      monitoring, the log and the NUT server go on.
# Every wait waits for a log line, a report or a file, with a generous limit.
# Usage: history_outage_test.sh MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
monitor=$1 upssim=$2 catalogue=$3 artifacts=$4

source "$(dirname "$0")/session.sh"
source "$(dirname "$0")/monitor_session.sh"
monitor_session_begin history "$monitor" "$upssim" "$catalogue" "$artifacts"

russian_locale
wait_log() { poll "${2:-600}" has "$1" || fail "the log has no line with: $1"; }
report() { run --history 2>>"$work/report-errors.txt" || true; }
report_has() { report | grep -q -F -- "$1"; }
history=$work/ulmora-monitor.history

port=$(free_port)
cat >"$work/ulmora-monitor.ini" <<INI
[main]
LogEncoding=UTF-8
[comm]
PortName=$work/ups
[ScanParams]
count=7
cmd0=#Q
int0=500
cmd1=#f
cmd2=#j
cmd3=#L
cmd4=#P
cmd5=#G
int5=2000
; polled once in 23 days: read at the first cycle all the same
cmd6=#X
int6=2000000000
[nut]
Listen=127.0.0.1
Port=$port
INI
chmod 600 "$work/ulmora-monitor.ini"
own "$work/ulmora-monitor.ini"
start_headless_ru() {
    "${as_user[@]}" "${ru[@]}" "$work/ulmora-monitor" --headless 2>>"$work/stderr.txt" &
    app=$!
    pids+=($app)
}
# ups_says FLAG: the NUT server serves the status with FLAG in it.
ups_says() { upsc "ups@127.0.0.1:$port" ups.status 2>/dev/null | grep -q -w "$1"; }

echo "== a power failure from the simulator's cycle, recorded whole"
# 10 s on line, 12 s on battery, over and over; the battery never runs low.
start_sim --demo-timing 10,12,600
control "demo on"
start_headless_ru
wait_log "APC: Connected"
poll 600 report_has "идёт" || fail "no open power failure in the report"
poll 600 report_has "низкое напряжение" || {
    report
    fail "the failure's cause (G) is not in the report"
}
# all COUNT: so many failures, none still open.
all() {
    local r
    r=$(report)
    grep -q -F "всего:          $1, на батарее" <<<"$r" && ! grep -q "идёт" <<<"$r"
}
poll 600 all 1 || fail "the first failure did not end"
report | tee "$artifacts/report-1.txt"
report | grep -E "^  20[0-9-]+ [0-9:]+  1[0-3] с +низкое напряжение +[0-9.]+ % +[0-9]+ мин +[0-9.]+ %$" ||
    fail "the failure is not listed with its length, cause and extremes"

echo "== SIGKILL during the next one"
poll 900 report_has "всего:          2" || fail "no second power failure"
# Open, and its cause read (G comes every 2 s): what the kill must not lose.
open_with_cause() { report | grep -q "идёт.*низкое напряжение"; }
poll 600 open_with_cause || fail "the second failure is not open with its cause"
# Three more input voltage readings on battery, then the kill.
polled_l() { grep -c "rx 0x4C" "$work/upssim.log" || true; }
seen=$(polled_l)
more_l() { [ "$(polled_l)" -ge $((seen + 3)) ]; }
poll 100 more_l || fail "the simulator was not asked for L"
# The simulator's log is timed on the monotonic clock: the moment of the kill
# on it, and the wall clock beside it to read the stored times against.
read -r killed_mono killed_wall < <(python3 -c 'import time; print(int(time.monotonic() * 1000), time.time())')
kill -KILL "$app"
wait "$app" 2>/dev/null || true
control "demo off"
# A pseudo-terminal keeps the exclusive open of a killed process while its
# master is open; a serial port's ends with the last close. A new one, as
# the port would be.
control "replug"
replugged() { grep -q "control replug" "$work/upssim.log"; }
poll 100 replugged || fail "the simulator did not replug"
run --history-csv L >"$work/l-killed.csv" 2>>"$work/report-errors.txt" || fail "--history-csv after the kill failed"
last=$(tail -n 1 "$work/l-killed.csv" | cut -d, -f1)
last_s=$(date -d "$last" +%s)
# The promise: a batch on battery is written at most a second after its
# first reading. So the reply to the last L asked more than a second before
# the kill (and half a second more for the commit itself on a busy disk) is
# stored; its time is when the reply came, after the question.
asked_mono=$(awk -v before=$((killed_mono - 1500)) '$2 == "rx" && $3 == "0x4C" && $1 <= before { t = $1 } END { print t }' "$work/upssim.log")
[ -n "$asked_mono" ] || fail "the simulator's log has no L asked before the kill"
asked_s=$(python3 -c "import sys; print(int(float(sys.argv[1]) - (int(sys.argv[2]) - int(sys.argv[3])) / 1000))" \
    "$killed_wall" "$killed_mono" "$asked_mono")
echo "(the last reading stored at $last; the last L asked 1.5 s before the kill at $(date -d "@$asked_s" --iso-8601=seconds), killed at $(date -d "@${killed_wall%.*}" --iso-8601=seconds))"
[ "$last_s" -ge "$asked_s" ] || fail "readings of the last seconds before the kill were lost"
report | tee "$artifacts/report-killed.txt" | grep -q "идёт" ||
    fail "the failure open at the kill is not in the report"

echo "== a restart with the power back"
start_headless_ru
poll 600 report_has "не менее" || {
    report
    fail "the failure the monitor did not see end is not closed"
}
report | tee "$artifacts/report-2.txt" | grep -c "низкое напряжение" | grep -q -x 2 ||
    fail "the report does not list both failures with their cause"
report_has "всего:          2, на батарее" || fail "the summary does not count both failures"
# x is not polled: the date read with the identity at every connection.
report_has "дата замены: 11/04/11" || fail "the battery's replacement date is not in the report"
report_has "последний самотест: OK (в порядке)" || fail "the self-test is not in the report"
run --history-csv "входное НАПРЯЖЕНИЕ" >"$work/l.csv" 2>>"$work/report-errors.txt" || fail "--history-csv by description failed"
run --history-csv L >"$work/l-letter.csv" 2>>"$work/report-errors.txt"
[ "$(head -n 1 "$work/l.csv")" = "time,min,mean,max" ] || fail "the CSV has no header"
[ "$(sed -n 2p "$work/l.csv")" = "$(sed -n 2p "$work/l-letter.csv")" ] ||
    fail "the description and the letter are not the same reading"
# Across both failures: readings before the first (listed last: the report
# goes newest first) and after the second began, and the zero volts of the
# line while it was away.
first_failure=$(report | grep -E -o "^  20[0-9-]+ [0-9:]+" | tail -n 1 | sed 's/^  //')
[ "$(date -d "$(sed -n 2p "$work/l.csv" | cut -d, -f1)" +%s)" -lt "$(date -d "$first_failure" +%s)" ] ||
    fail "the input voltage does not begin before the first failure"
grep -q ",0,0,0$" "$work/l.csv" || fail "no reading of the line while it was away"
out=$(run --history-csv L --since yesterday 2>&1) && fail "a date that is no date was taken"
grep -q -F "ГГГГ-ММ-ДД" <<<"$out" || fail "a wrong date is not explained: $out"
out=$(run --history-csv Z 2>&1) && fail "a reading that is not kept was taken"
grep -q -F "L - Входное напряжение" <<<"$out" || fail "the readings kept are not listed: $out"
stop_monitor 0

echo "== a damaged file"
cp "$history" "$artifacts/good.history"
head -c 65536 /dev/urandom >"$history"
rm -f "$history-wal" "$history-shm"
own "$history"
start_headless_ru
wait_log "повреждён"
grep -F "повреждён" "$log" | grep -q -F "$history.damaged-" || fail "the line does not name both files"
ls "$history".damaged-* >/dev/null || fail "the damaged file was not kept"
poll 600 sh -c '"$@" --history >/dev/null 2>&1' sh "${as_user[@]}" "${ru[@]}" \
    "$work/ulmora-monitor" || fail "no new history"
stop_monitor 0

echo "== a read-only folder: monitoring goes on"
chmod 555 "$work"
start_headless_ru
wait_log "История не записывается"
grep -F "История не записывается" "$log" | tee "$artifacts/read-only.txt"
poll 600 ups_says OL || fail "the NUT server does not answer"
lines=$(wc -l <"$log")
control "power fail"
poll 600 sh -c '[ "$(wc -l <"$1")" -gt "$2" ]' sh "$log" "$lines" || fail "the log stopped"
poll 600 ups_says OB || fail "NUT does not follow the power"
[ "$(grep -c "История не записывается" "$log")" -eq 1 ] || fail "more than one line for one problem"
control "power back"
stop_monitor 0
chmod 755 "$work"

if [ "$(id -u)" -eq 0 ] && mkdir "$work/small" &&
    mount -t tmpfs -o size=256k,mode=0777 tmpfs "$work/small"; then
    echo "== a full disk: monitoring goes on"
    mv "$history" "$work/small/ulmora-monitor.history"
    rm -f "$history-wal" "$history-shm"
    ln -s "$work/small/ulmora-monitor.history" "$history"
    own "$work/small/ulmora-monitor.history"
    # Some 64 KiB left: room for the shared-memory index (32 KiB), little more.
    free_kb=$(df -k --output=avail "$work/small" | tail -n 1)
    head -c $(((free_kb - 64) * 1024)) /dev/zero >"$work/small/filler" 2>/dev/null || true
    lines=$(grep -c "История не записывается" "$log" || true)
    start_headless_ru
    # On battery the history writes every second, until the disk is full.
    control "power fail"
    poll 900 sh -c '[ "$(grep -c "История не записывается" "$1")" -gt "$2" ]' sh "$log" "$lines" ||
        fail "no line for the full disk"
    grep -F "История не записывается" "$log" | tail -n 1 | tee "$artifacts/full-disk.txt"
    poll 600 ups_says OB || fail "NUT does not follow the power"
    control "power back"
    poll 600 ups_says OL || fail "the monitor stopped following the power"
    stop_monitor 0
    umount "$work/small"
else
    echo "(the full disk needs root for a small file system: the unit test fills one by a size limit)"
fi
echo "history outage test passed"
