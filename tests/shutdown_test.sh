#!/usr/bin/env bash
# The protective shutdown of the real program against the simulator over a
# real pseudo-terminal, as an operator would meet it, with a command that
# records that it ran.
#   headless: each trigger (a table of cases), the line lost on battery and on
#     line, a lone unreadable reply during the countdown, the power back
#     during the countdown and a later failure, the forced-shutdown flag of
#     upsmon as primary, a secondary upsmon logging out before the command
#     runs; --ups-off on battery with and without the flag, and on line.
#   window: in a window under openbox, the countdown dialog comes up without
#     taking the keyboard from the window in use (a screenshot of it is kept),
#     goes with the power back, and the command runs at its end; SIGTERM then
#     ends the monitor with its closing lines and forms.pos whole.
# The monitor and the simulator run as nobody when the suite runs as root.
# Every wait waits for a log line, a file or a window, with a generous limit.
# Usage: shutdown_test.sh headless|window MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
mode=$1 monitor=$2 upssim=$3 catalogue=$4 artifacts=$5

source "$(dirname "$0")/session.sh"
source "$(dirname "$0")/monitor_session.sh"
monitor_session_begin "shutdown-$mode" "$monitor" "$upssim" "$catalogue" "$artifacts"
ran=$work/command-ran
case_name=""

# run_case NAME SHUTDOWN_SETTINGS: a fresh simulator and monitor with these
# [shutdown] keys (the command records that it ran); the case's steps follow.
run_case() {
    echo "== $1"
    [ -z "${app:-}" ] || ! kill -0 "$app" 2>/dev/null || stop_headless
    [ -z "${sim:-}" ] || kill "$sim" 2>/dev/null || true
    [ ! -f "$log" ] || mv "$log" "$work/$(tr ' ,' '__' <<<"$case_name").log.txt"
    case_name=$1
    rm -f "$ran"
    port=$(free_port)
    # The case's keys first: the first of two equal keys counts.
    settings "$port" "[shutdown]
$2
Command=touch $ran
Countdown=1"
    start_sim
    control "grace 2"
    start_headless
    wait_log "APC: Connected"
}
# The register has said "on battery" twice since the simulator's last "!": a
# reply on its way when the power failed still said "on line", and a reading
# counts once the next one has been asked for (its reply is in).
register_says_battery() {
    local after
    after=$(grep -n "tx alert !" "$work/upssim.log" | tail -n 1 | cut -d: -f1)
    [ -n "$after" ] && [ "$(tail -n +"$after" "$work/upssim.log" | grep -c "rx 0x51")" -ge 4 ]
}

if [ "$mode" = headless ]; then
    run_case "battery low" "BatteryLow=1"
    control "power fail"
    wait_log 'APC: ALARM Raised: "!"'
    no_command
    control "power low"
    command_runs
    wait_log "APC: SHUTDOWN - Батарея разряжена. Выключение через 1 с."
    wait_log "APC: SHUTDOWN - команда выключения завершилась с кодом 0"

    run_case "so long on battery" "BatteryLow=0
OnBatterySeconds=3"
    control "power fail"
    command_runs
    has "APC: SHUTDOWN - Питание от батарей уже 3 с." || fail "no reason in the log"

    # On battery the simulator's charge and runtime fall within seconds.
    run_case "the charge" "BatteryLow=0
ChargePercent=95"
    control "power fail"
    command_runs
    has "APC: SHUTDOWN - Заряд батареи " || fail "no reason in the log"

    run_case "the runtime" "BatteryLow=0
RuntimeMinutes=60"
    control "power fail"
    command_runs
    has "APC: SHUTDOWN - Оставшееся время работы от батареи " || fail "no reason in the log"

    run_case "the line lost on battery" "BatteryLow=0
LinkLostSeconds=3"
    control "power fail"
    poll 300 register_says_battery || fail "the register was not read on battery"
    control unplug
    command_runs
    has "APC: SHUTDOWN - Связь с ИБП потеряна при питании от батарей (3 с)." ||
        fail "no reason in the log"

    run_case "the line lost on line" "LinkLostSeconds=1"
    control unplug
    wait_log "APC: Disconnected"
    unplugged_for_a_while
    no_command
    [ "$(count "SHUTDOWN")" -eq 0 ] || fail "a lost line on line power was taken for a failure"

    run_case "a lone unreadable reply during the countdown" "Countdown=6"
    control "power fail"
    control "power low"
    wait_log "APC: SHUTDOWN - Батарея разряжена. Выключение через 6 с."
    control longline
    command_runs
    [ "$(count "SHUTDOWN отменено")" -eq 0 ] || fail "an unreadable reply ended the countdown"

    run_case "the power back during the countdown, and a later failure" "Countdown=8"
    control "power fail"
    control "power low"
    wait_log "APC: SHUTDOWN - Батарея разряжена. Выключение через 8 с."
    control "power back"
    wait_log "APC: SHUTDOWN отменено: питание от сети восстановлено"
    wait_log 'APC: ALARM Raised: "$"'
    no_command
    control "power fail"
    control "power low"
    command_runs
    [ "$(count "APC: SHUTDOWN - Батарея разряжена.")" -eq 2 ] || fail "no second decision"

    run_case "the forced-shutdown flag of upsmon as primary" "BatteryLow=0"
    upsmon_start primary primary "prim pw 2" primary
    wait_log "NUT: primary@127.0.0.1 logged in"
    "$upsmon_bin" -c fsd -P "$upsmon_primary" >/dev/null 2>&1
    command_runs
    wait_log "APC: SHUTDOWN - Принудительное выключение по команде primary@127.0.0.1 (FSD)."

    # The secondary may take up to 30 s; it goes at once, and the command follows.
    run_case "a secondary upsmon logs out before the command" "SecondariesWait=30
UpsOff=1"
    upsmon_start secondary secondary sec-pw-1 secondary
    wait_log "NUT: secondary@127.0.0.1 logged in"
    control "power fail"
    control "power low"
    wait_log "APC: SHUTDOWN - флаг FSD установлен для клиентов NUT; ждём, пока они отключатся (до 30 с)"
    poll 300 test -e "$work/upsmon-secondary/shutdown" || fail "the secondary did not shut down"
    command_runs
    logged_before "NUT: secondary@127.0.0.1 logged out" "APC: SHUTDOWN - команда выключения запущена" ||
        fail "the command did not wait for the secondary"
    wait_log "APC: SHUTDOWN - флаг $work/ups-off оставлен"

    echo "== --ups-off on battery, with the flag"
    stop_headless
    [ -f "$work/ups-off" ] || fail "the flag did not outlive the monitor"
    cp "$work/ups-off" "$work/flag-copy"
    ups_off() { "${as_user[@]}" "$work/ulmora-monitor" --ups-off "$1" 2>>"$work/ups-off.txt"; }
    ups_off "$work/ups-off" || fail "--ups-off failed on battery"
    grep -q "the UPS switches its load off" "$work/ups-off.txt" || fail "--ups-off did not say so"
    poll 300 grep -q "rx 0x53 'S'" "$work/upssim.log" || fail "the UPS received no S"
    poll 300 grep -q "load off" "$work/upssim.log" || fail "the UPS did not switch its load off"
    [ ! -e "$work/ups-off" ] || fail "--ups-off left the flag"
    control "power back"
    poll 300 grep -q "load on" "$work/upssim.log" || fail "the load did not come back with the power"

    echo "== --ups-off without the flag"
    control "power fail"
    ups_off "$work/ups-off" || fail "--ups-off without a flag failed"
    grep -q "no flag $work/ups-off: nothing sent" "$work/ups-off.txt" || fail "no word of the flag"
    [ "$(grep -c "rx 0x53" "$work/upssim.log")" -eq 1 ] || fail "S was sent without the flag"

    echo "== --ups-off on line"
    control "power back"
    cp "$work/flag-copy" "$work/ups-off"
    own "$work/ups-off"
    ups_off "$work/ups-off" || fail "--ups-off on line failed"
    grep -q "the UPS is on line power: nothing sent" "$work/ups-off.txt" || fail "no word of the line"
    [ "$(grep -c "rx 0x53" "$work/upssim.log")" -eq 1 ] || fail "S was sent on line power"
    echo "shutdown_test headless: ok"
    exit 0
fi

echo "== in a window: the countdown dialog leaves the keyboard where it is"
port=$(free_port)
settings "$port" "[shutdown]
Command=touch $ran
Countdown=8"
start_sim
start_x 1024x768
start_window
poll 300 find_window || fail "no window"
click_until 40 16 has "APC: Connected" || fail "START did not connect"
# The window the operator types in: another program's, active.
xmessage -geometry +400+500 "another program" &
pids+=($!)
poll 300 find_window "xmessage" || fail "no other window"
other=$window
xdotool windowactivate --sync "$other" 2>/dev/null || true
active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$other" ]; }
poll 100 active || fail "the other window is not active"
control "power fail"
control "power low"
dialog_up() { find_window "выключение компьютера"; }
poll 300 dialog_up || fail "no countdown dialog"
dialog=$window
sleep 0.5  # the window manager's answer to the new window, if it were to focus it
active || fail "the countdown dialog took the keyboard"
import -window root "$work/shutdown-dialog.png" 2>/dev/null || true
control "power back"
wait_log "APC: SHUTDOWN отменено: питание от сети восстановлено"
gone_dialog() { ! xwininfo -id "$dialog" 2>/dev/null | grep -q IsViewable; }
poll 100 gone_dialog || fail "the dialog stayed after the power came back"
control "power fail"
control "power low"
poll 300 dialog_up || fail "no countdown dialog the second time"
command_runs
poll 100 gone_dialog || fail "the dialog stayed after the command"
stop_monitor 0
tail -c 40 "$log" | LC_ALL=C grep -a -q "] Terminated" || fail "no closing line"
grep -q -a "^FormHeight=" "$work/forms.pos" && grep -q -a "^FormWidth=" "$work/forms.pos" ||
    fail "forms.pos is not whole"
echo "shutdown_test window: ok"
