#!/usr/bin/env bash
# Files in the field, tried on the real program as an ordinary user (nobody,
# when the suite runs as root) in a Russian UTF-8 locale: a catalogue that is
# a folder (the system's reason in Windows-1251, and SIGTERM while the error
# box is up), settings and catalogue saved by a UTF-8 editor, a full file
# system under the log, a read-only folder and a log path that is a FIFO.
# The log is checked byte by byte.
# Usage: files_test.sh MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
monitor=$1 upssim=$2 catalogue=$3 artifacts=$4

source "$(dirname "$0")/session.sh"
session_begin files "$monitor" "$catalogue" "$artifacts"
trap 'umount "$work/small" 2>/dev/null || true; session_end' EXIT
cp "$upssim" "$work/upssim"

# A Russian UTF-8 locale of our own: none needs to be installed.
mkdir -p "$work/locale"
localedef -i ru_RU -f UTF-8 "$work/locale/ru_RU.UTF-8" >/dev/null 2>&1 ||
    [ -f "$work/locale/ru_RU.UTF-8/LC_CTYPE" ] || fail "cannot build the ru_RU.UTF-8 locale"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$work"
    chown -R nobody:nogroup "$work"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
run_env=(env HOME="$work" LOCPATH="$work/locale" LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8)
cp1251() { printf '%s' "$1" | iconv -f UTF-8 -t CP1251; }

exec 3< <(exec Xvfb -displayfd 1 -noreset -screen 0 800x700x24 -nolisten tcp 2>/dev/null)
pids+=($!)
read -r -t 60 -u 3 display_number || fail "Xvfb did not start"
export DISPLAY=:$display_number

log=$work/ulmora-monitor.log
has() { [ -f "$log" ] && LC_ALL=C grep -a -q -F -- "$1" "$log"; }
# start_monitor [LIMIT_KB]: the monitor as the user, with a file size limit
# when asked; sets $app.
start_monitor() {
    local limit=${1:-unlimited}
    "${as_user[@]}" "${run_env[@]}" bash -c 'ulimit -f "$1"; exec "$2"' _ "$limit" \
        "$work/ulmora-monitor" 2>>"$work/stderr.txt" &
    app=$!
    pids+=($app)
}
# click_start_until COMMAND...: START is pressed until COMMAND succeeds; a click
# that lands before the window takes input is simply repeated.
click_start_until() {
    local tries
    for tries in $(seq 30); do
        xdotool mousemove --window "$window" 40 16 click 1 2>/dev/null || true
        poll 20 "$@" && return 0
    done
    return 1
}
# Every line of the log from byte $1 on is a whole stamped line ending in CR LF
# (an empty line after "Terminated" included).
check_lines_from() {
    tail -c +"$(($1 + 1))" "$log" | LC_ALL=C awk '
        { if (sub(/\r$/, "") == 0) { print "line without CR LF: " $0; bad = 1 }
          else if ($0 != "" && $0 !~ /^\[([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9], )?[0-9][0-9]-[0-9][0-9]-[0-9][0-9]\] /) {
              print "not a log line: " $0; bad = 1 } }
        END { exit bad }' || fail "the log has a broken line"
}

echo "== a catalogue that is a folder: the reason in Russian, SIGTERM under the error box"
mv "$work/apc_commands_list.csv" "$work/catalogue.csv"
mkdir "$work/apc_commands_list.csv"
start_monitor
poll 600 has "***Error: " || fail "no error line"
poll 300 find_window || fail "no error box"
has "***Error: $work/apc_commands_list.csv: $(cp1251 "Это каталог")" ||
    fail "the error line does not name the file and the reason in Windows-1251"
stop_monitor 1
has "] Terminated" || fail "no closing line after SIGTERM under the error box"
check_lines_from 0
rmdir "$work/apc_commands_list.csv"
rm -f "$log"

echo "== every catalogue the reader refuses: an error box, OK pressed, a clean exit"
# OK pressed until the program has ended: a key that lands before the box
# takes input is simply pressed again.
press_ok_until_gone() {
    local _
    for _ in $(seq 50); do
        xdotool windowfocus "$window" key Return 2>/dev/null || true
        poll 10 gone && return 0
    done
    return 1
}
for bad in '' '\r\n \t\r\n' 'Cmd Desc\r\n66 x\r\n' '\r\nCmd;Desc\r\n66;x\r\n' \
    'Cmd;Desc\r\n66;a;b;c\r\n'; do
    printf "$bad" >"$work/apc_commands_list.csv"
    rm -f "$log"
    start_monitor
    poll 600 find_window || fail "no error box for the catalogue '$bad'"
    press_ok_until_gone || fail "OK did not end the program"
    status=0
    wait "$app" || status=$?
    [ "$status" -eq 1 ] || fail "ended with status $status after a refused catalogue"
    check_lines_from 0
    has "] Terminated" || fail "no closing line after a refused catalogue"
done

echo "== settings and forms.pos holding every kind of bad value"
cp "$work/catalogue.csv" "$work/apc_commands_list.csv"
printf '%s\r\n' '[main]' 'ViewHistoryLenSec=-5' 'ViewHistoryPointsCount=99999999999' \
    '[comm]' 'PortName=' 'BaudRate=0x' '[ScanParams]' 'count=2147483647' 'cmd0=#' \
    'int0=-1' 'asGraph0=1' 'min0=9' 'max0=-9' 'cmd1=$FFFFFFFF' 'cmd2=#B' 'alt2=true' \
    'int2=0' 'asGraph2=1' 'min2=0x7FFFFFFF' 'max2=-2147483648' 'cmd3="#L' 'cmd4=' \
    'garbage line' '=' >"$work/ulmora-monitor.ini"
printf '%s\r\n' '[TFormMain]' 'FormMaximized=x' 'FormHeight=-2147483648' \
    'FormWidth=0x7FFFFFFF' '[TFormMain]' 'FormHeight=$' >"$work/forms.pos"
[ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$work/forms.pos"
rm -f "$log"
start_monitor
poll 600 find_window || fail "no window with bad settings"
has "***Error: " || fail "the bad commands were not reported"
stop_monitor 0
check_lines_from 0
rm -f "$log" "$work/forms.pos"

echo "== settings and catalogue from a UTF-8 editor; the port error names device and reason"
{ printf '\xEF\xBB\xBF'; iconv -f CP1251 -t UTF-8 "$work/catalogue.csv"; } \
    >"$work/apc_commands_list.csv"
printf '\xEF\xBB\xBF[comm] ; the UPS port\r\nPortName=%s/no-port\r\n[ScanParams]\r\ncount=1\r\ncmd0=#B\r\n' \
    "$work" >"$work/ulmora-monitor.ini"
start_monitor
poll 600 find_window || fail "no window"
port_error="Unable to open device $work/no-port: $(cp1251 "Нет такого файла или каталога")"
click_start_until has "$port_error" || fail "no port error naming device and reason"
has "$(cp1251 "Неизвестная команда")" && fail "the catalogue's Cmd column was not found"
stop_monitor 0
check_lines_from 0
rm -f "$log"

echo "== a full file system under the log: lines whole or not at all"
cat >"$work/ulmora-monitor.ini" <<INI
[comm]
PortName=$work/ups
[ScanParams]
count=1
cmd0=#L
int0=200
INI
"${as_user[@]}" "$work/upssim" --link "$work/ups" --log "$work/upssim.log" </dev/null \
    >/dev/null 2>&1 &
pids+=($!)
poll 300 test -e "$work/ups" || fail "no simulator"
# The log's folder holds 8 KiB: a tmpfs of two pages, as root, or else a file
# size limit. The old text ends cut, 45 bytes before the end, so the first
# line (38 bytes and a line end put in front) fits and no later one does.
head -c $((8192 - 45 - 9)) /dev/zero | tr '\0' 'x' >"$work/old-log"
printf '\r\n[01-55-' >>"$work/old-log"
limit=unlimited
if [ "$(id -u)" -eq 0 ] && mkdir "$work/small" && mount -t tmpfs -o size=8k,mode=0777 tmpfs "$work/small"; then
    echo "(the log on an 8 KiB tmpfs)"
    cp "$work/old-log" "$work/small/log"
    ln -sf "$work/small/log" "$log"
    log_file=$work/small/log
else
    echo "(the log under an 8 KiB file size limit)"
    cp "$work/old-log" "$log"
    limit=8
    log_file=$log
fi
[ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$log_file"
before=$(stat -c %s "$log_file")
start_monitor "$limit"
poll 600 find_window || fail "no window"
polled() { grep -q "rx 0x4C" "$work/upssim.log"; }
click_start_until polled || fail "no poll on the wire"
import -window root "$work/full-disk.png" 2>/dev/null || true
stop_monitor 0
[ "$(stat -c %s "$log_file")" -le 8192 ] || fail "the log grew past the limit"
check_lines_from "$before"
[ "$(tail -c +$((before + 1)) "$log" | grep -c .)" -eq 2 ] ||
    fail "expected the line end and Log Started alone after the old text"
cmp -n "$((before - 7))" "$work/old-log" "$log" || fail "the old text was changed"
if [ "$log_file" != "$log" ]; then
    # Space again: back in the work folder, with what the small disk holds.
    cp --remove-destination "$log_file" "$log"
    umount "$work/small"
    [ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$log"
fi
# Space again: the next run goes on on whole lines.
start_monitor
poll 600 find_window || fail "no window"
click_start_until has "APC: Connected" || fail "no connection"
stop_monitor 0
check_lines_from "$before"

echo "== a read-only folder and a log path that is a FIFO: the program runs all the same"
rm -f "$log" "$work/forms.pos"
chmod 555 "$work"
start_monitor
poll 600 find_window || fail "no window in a read-only folder"
import -window root "$work/read-only.png" 2>/dev/null || true
stop_monitor 0
[ ! -e "$log" ] || fail "a log appeared in a read-only folder"
chmod 755 "$work"
mkfifo "$log"
[ "$(id -u)" -ne 0 ] || chown nobody:nogroup "$log"
start_monitor
poll 600 find_window || fail "no window with a FIFO as the log (blocked in open?)"
stop_monitor 0
rm -f "$log"  # the artifacts are copied: a FIFO would block the copy
echo "PASS"
