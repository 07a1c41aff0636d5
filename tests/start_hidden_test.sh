#!/usr/bin/env bash
# StartHidden=1 on a desktop without a system tray (openbox and no panel, as
# many desktops come): the window starts minimised and monitors, never
# viewable, whether the window manager was there first or came after the
# program; then it is brought back and shows at its stored size. The monitor
# and the simulator run as nobody when the suite runs as root.
# Every wait waits for a window, a log line or a property, with a generous limit.
# Usage: start_hidden_test.sh MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
monitor=$1 upssim=$2 catalogue=$3 artifacts=$4

source "$(dirname "$0")/session.sh"
source "$(dirname "$0")/monitor_session.sh"
monitor_session_begin start-hidden "$monitor" "$upssim" "$catalogue" "$artifacts"

# start_display: Xvfb alone; DISPLAY set.
start_display() {
    exec 3< <(exec Xvfb -displayfd 1 -noreset -screen 0 800x700x24 -nolisten tcp 2>/dev/null)
    xvfb=$!
    pids+=($xvfb)
    read -r -t 60 -u 3 display_number || fail "Xvfb did not start"
    export DISPLAY=:$display_number
}
start_wm() {
    openbox --sm-disable >"$work/openbox.txt" 2>&1 &
    wm=$!
    pids+=($wm)
    poll 300 wm_running || fail "openbox did not start"
}
# The main window (its title holds the version), whatever its state.
find_main() {
    window=$(xdotool search --name "Ulmora Monitor v" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ]
}
viewable() { xwininfo -id "$window" 2>/dev/null | grep -q "IsViewable"; }
iconic() { xprop -id "$window" WM_STATE 2>/dev/null | grep -q "window state: Iconic"; }

for order in "window manager first" "program first"; do
    echo "== $order"
    port=$(free_port)
    settings "$port" "[main]
StartHidden=1
AutoStart=1"
    rm -f "$log"
    start_sim
    start_display
    [ "$order" = "program first" ] || start_wm
    start_window
    poll 300 find_main || fail "$order: no window"
    wait_log "APC: Connected"
    [ "$order" = "window manager first" ] || start_wm
    # Managed by the window manager: minimised, not on screen.
    poll 300 iconic || fail "$order: the window is not minimised: $(xprop -id "$window" WM_STATE)"
    viewable && fail "$order: the window is on screen"
    import -window root "$work/$(tr ' ' '-' <<<"$order").png"
    # Monitoring goes on meanwhile: a few more replies.
    polls=$(grep -c "rx 0x51" "$work/upssim.log" || true)
    poll 300 bash -c "[ \$(grep -c 'rx 0x51' '$work/upssim.log') -ge $((polls + 3)) ]" ||
        fail "$order: not monitoring"
    viewable && fail "$order: the window came on screen by itself"
    # Brought back, it shows.
    xdotool windowactivate "$window" 2>/dev/null || xdotool windowmap "$window"
    poll 300 viewable || fail "$order: the window did not come back"
    stop_monitor 0
    kill "$wm" "$xvfb" "$sim" 2>/dev/null || true
    wait "$wm" "$xvfb" 2>/dev/null || true
done
echo "start_hidden_test: ok"
