#!/usr/bin/env bash
# The status page as an owner meets it: the real program headless as the
# service's user (nobody when the suite runs as root) against the simulator
# with a real unit's timing, and a real browser on its page
# (status_page_check.py: the state and the charge as the NUT server serves
# them, a power failure and its end followed without a reload, the
# protective shutdown's decision and countdown above the page and each stage
# in its section, the cancel by the power's return, no console error).
# Usage: status_page_test.sh MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
monitor=$1 upssim=$2 catalogue=$3 artifacts=$4

source "$(dirname "$0")/session.sh"
source "$(dirname "$0")/monitor_session.sh"
monitor_session_begin status-page "$monitor" "$upssim" "$catalogue" "$artifacts"
for tool in chromium chromedriver; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps"
done

# A protective shutdown that decides 2 s into a failure and counts down long
# enough for the page to show it, and the power back to cancel it.
start_http_monitor "[shutdown]
Command=true
BatteryLow=0
OnBatterySeconds=2
Countdown=600"
/usr/bin/python3 "$(dirname "$0")/status_page_check.py" "http://127.0.0.1:$http_port/" \
    "$work/control" "ups@127.0.0.1:$nut_port" "$artifacts" || fail "the status page in the browser"
stop_monitor 0
echo "status page test: 1 passed, 0 failed"
