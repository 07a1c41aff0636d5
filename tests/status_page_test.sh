#!/usr/bin/env bash
# The status page as an owner meets it: the real program headless as the
# service's user (nobody when the suite runs as root) against the simulator
# with a real unit's timing, and a real browser on its page
# (status_page_check.py: empty charts that say so before the history holds
# anything, the readings as the NUT server serves them and the unit's names
# apart, a power failure and its end followed without a reload, the
# protective shutdown's decision and countdown above the page and each stage
# in its section, the cancel by the power's return, time axes on round
# times, no horizontal scrolling at 390 px, no console error); then a
# monitor of two UPS, whose page is a card for each (status_cards_check.py).
# Usage: status_page_test.sh MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
monitor=$1 upssim=$2 catalogue=$3 artifacts=$4

source "$(dirname "$0")/session.sh"
source "$(dirname "$0")/monitor_session.sh"
monitor_session_begin status-page "$monitor" "$upssim" "$catalogue" "$artifacts"
for tool in chromium chromedriver; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps"
done

# The monitor first, the simulator once the browser has seen the page
# with no history at all. A protective shutdown that decides 2 s into a
# failure and counts down long enough for the page to show it, and the
# power back to cancel it.
nut_port=$(free_port)
http_port=$(free_port)
settings "$nut_port" "[http]
Listen=127.0.0.1
Port=$http_port
[shutdown]
Command=true
BatteryLow=0
OnBatterySeconds=2
Countdown=600"
: >"$work/control"
start_headless
wait_log "HTTP: listening on 127.0.0.1 port $http_port"
/usr/bin/python3 "$(dirname "$0")/status_page_check.py" "http://127.0.0.1:$http_port/" \
    "$work/control" "ups@127.0.0.1:$nut_port" "$artifacts" "$work/page-seen-empty" &
checker=$!
pids+=($checker)
seen_or_gone() { [ -e "$work/page-seen-empty" ] || ! kill -0 "$checker" 2>/dev/null; }
poll 900 seen_or_gone || fail "the browser did not see the page"
[ -e "$work/page-seen-empty" ] || { wait "$checker" || true; fail "the status page with no history"; }
start_sim
wait "$checker" || fail "the status page in the browser"
stop_monitor 0

# Two UPS (status_cards_check.py): / a card for each, b's leading to its page.
start_named_sim b
http_port=$(free_port)
settings "$nut_port" "[http]
Listen=127.0.0.1
Port=$http_port
$(ups_section b "Description=Стойка B")"
start_headless
wait_log "HTTP: listening on 127.0.0.1 port $http_port"
wait_log "ИБП b: APC: Connected"
/usr/bin/python3 "$(dirname "$0")/status_cards_check.py" "http://127.0.0.1:$http_port/" \
    "$work/control-b" "$artifacts" || fail "the status page of two UPS in the browser"
stop_monitor 0
echo "status page test: 2 passed, 0 failed"
