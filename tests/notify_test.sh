#!/usr/bin/env bash
# Power events reaching people, as an operator sets them up: the real
# program, headless, as nobody when the suite runs as root, against the
# simulator with a real unit's timing, and real receivers of the test's own on
# loopback: an HTTP server (answering, failing once, never answering) and an
# SMTP server (Python's aiosmtpd).
#   - --test-event ONBATT runs the command, the webhook and the mail once,
#     marked as a test, and says each worked; a failing action (a refused
#     or a silent webhook) is told and the status is 1; a webhook failing
#     once is tried again; a hanging command is ended; a stand-in mail
#     command gets the mail on its input;
#   - a power blip shorter than OnBatteryDelay runs nothing;
#   - the simulator's power failure brings ONBATT, LOWBATT, SHUTDOWN and
#     ONLINE to the command (its arguments, with $(...), ';', quotes and
#     Cyrillic, arrive verbatim; NUT's environment), the webhook and the mail;
#   - a flood of events runs the actions of at most 10 events in the minute.
# Every wait waits for a log line, a file or a reply, with a generous limit.
# Usage: notify_test.sh MONITOR UPSSIM CATALOGUE ARTIFACT_DIR
set -euo pipefail
monitor=$1 upssim=$2 catalogue=$3 artifacts=$4

source "$(dirname "$0")/session.sh"
source "$(dirname "$0")/monitor_session.sh"
monitor_session_begin notify "$monitor" "$upssim" "$catalogue" "$artifacts"
has() { [ -f "$log" ] && grep -q -F -- "$1" "$log"; }
count() { grep -c -F -- "$1" "$log" 2>/dev/null || true; }
wait_log() { poll "${2:-600}" has "$1" || fail "the log has no line with: $1"; }
run() { "${as_user[@]}" env HOME="$work" "$work/ulmora-monitor" "$@"; }

# The receivers, on loopback.
http_port=$(free_port)
smtp_port=$(free_port)
cat >"$work/receivers.py" <<'PY'
import http.server, json, sys, threading, time
from aiosmtpd.controller import Controller
http_port, smtp_port, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()
failed_once = set()
def record(kind, text):
    with lock, open(out + "/" + kind, "a", encoding="utf-8") as f:
        f.write(text + "\n")
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"])).decode()
        if self.path.startswith("/hang"):
            time.sleep(120)
            return
        if self.path.startswith("/flaky") and self.path not in failed_once:
            failed_once.add(self.path)
            self.send_response(500); self.end_headers(); return
        kind = self.headers["Content-Type"]
        record("webhook.txt", json.dumps({"path": self.path, "type": kind,
                                          "body": json.loads(body) if "json" in kind else body},
                                         ensure_ascii=False))
        self.send_response(200); self.end_headers()
    def log_message(self, *args):
        pass
class Mail:
    async def handle_DATA(self, server, session, envelope):
        record("mail.txt", envelope.content.decode("ascii") + "\n.")
        return "250 OK"
smtp = Controller(Mail(), hostname="127.0.0.1", port=smtp_port)
smtp.start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", http_port), Hook)
server.daemon_threads = True
print("ready", flush=True)
server.serve_forever()
PY
/usr/bin/python3 "$work/receivers.py" "$http_port" "$smtp_port" "$work" >"$work/receivers.txt" 2>&1 &
pids+=($!)
poll 300 grep -q ready "$work/receivers.txt" || fail "the receivers did not start"

# The operator's script: what it got, one line per run.
cat >"$work/notify" <<'SH'
#!/bin/sh
printf '%s|' "$NOTIFYTYPE" "$UPSNAME" "$ULMORA_CHARGE" "$ULMORA_TEST" "$@" >>"${0%/*}/notified.txt"
echo >>"${0%/*}/notified.txt"
SH
chmod 755 "$work/notify"
own "$work"
notified() { cat "$work/notified.txt" 2>/dev/null || true; }

port=$(free_port)
# events_settings MORE: the monitor's settings with [events], and MORE in it.
events_settings() {
    cat >"$work/ulmora-monitor.ini" <<INI
[main]
LogEncoding=UTF-8
[comm]
PortName=$work/ups
[ScanParams]
count=2
cmd0=#Q
int0=500
cmd1=#f
[nut]
Listen=127.0.0.1
Port=$port
UpsName=rack
[shutdown]
Command=true
Countdown=60
[events]
Command=$work/notify "two words" "\$(touch $work/pwned);" 'q' Батарея
MailTo=ops@example.org
MailServer=smtp://127.0.0.1:$smtp_port
MailFrom=ups@example.org
ActionTimeout=3
$1
INI
    chmod 600 "$work/ulmora-monitor.ini"
    own "$work/ulmora-monitor.ini"
}

# A receiver that never answers: three tries of 10 s each, told as failed;
# it runs beside the rest and is looked at in the end.
hang_settings() {
    sed -e "s|^Command=.*||" -e "s|^MailTo=.*||" \
        -e "s|^Webhook=.*|Webhook=http://127.0.0.1:$http_port/hang|" "$work/ulmora-monitor.ini"
}

echo "== --test-event: every action once, marked as a test"
events_settings "Webhook=http://127.0.0.1:$http_port/ok?token=SECRET"
output=$(run --test-event onbatt 2>&1) || { echo "$output"; fail "--test-event failed"; }
echo "$output"
grep -q "^OK    команда $work/notify: завершилась с кодом 0" <<<"$output" || fail "the command"
grep -q "^OK    webhook http://127.0.0.1: HTTP 200" <<<"$output" || fail "the webhook"
grep -q "^OK    письмо через smtp://127.0.0.1: SMTP 250" <<<"$output" || fail "the mail"
grep -q SECRET <<<"$output" && fail "the webhook's token was printed"
grep -q '"test": true' "$work/webhook.txt" || fail "the webhook was not marked as a test"
grep -q "^ONBATT|rack||1|two words|\$(touch $work/pwned);|'q'|Батарея|Проверка (--test-event): " \
    "$work/notified.txt" || { notified; fail "the command's arguments and environment"; }

hang_settings >"$work/hang.ini"
own "$work/hang.ini"
(
    status=0
    run --config "$work/hang.ini" --test-event ONLINE >"$work/hang.txt" 2>&1 || status=$?
    echo "status $status" >>"$work/hang.txt"
) &
hang=$!
pids+=($hang)

echo "== --test-event: a failing webhook, a flaky one, a hanging command, a stand-in mail command"
cat >"$work/sendmail" <<'SH'
#!/bin/sh
cat >"${0%/*}/sendmail.txt"
SH
chmod 755 "$work/sendmail"
events_settings "Webhook=http://127.0.0.1:$http_port/flaky"
output=$(run --test-event LOWBATT 2>&1) || { echo "$output"; fail "a webhook failing once failed"; }
grep -q "^OK    webhook http://127.0.0.1: HTTP 200 (попытка 2)" <<<"$output" || fail "no second try"
refused=$(free_port)
sed -e "s|^Command=.*|Command=/bin/sh -c \"sleep 300\" sh|" \
    -e "s|^MailServer=.*|MailCommand=$work/sendmail|" \
    -e "s|^Webhook=.*|Webhook=http://127.0.0.1:$refused/|" "$work/ulmora-monitor.ini" >"$work/failing.ini"
own "$work/failing.ini"
status=0
output=$(run --config "$work/failing.ini" --test-event COMMBAD 2>&1) || status=$?
echo "$output"
[ "$status" -eq 1 ] || fail "--test-event with failing actions ended with $status"
grep -q "^FAIL  команда /bin/sh: остановлена по истечении времени" <<<"$output" ||
    fail "the hanging command was not ended"
grep -q "^FAIL  webhook http://127.0.0.1: Couldn't connect to server (попытка 3)" <<<"$output" ||
    fail "the refused webhook"
grep -q "^OK    письмо через $work/sendmail" <<<"$output" || fail "the stand-in mail command"
grep -q "^Subject: =?UTF-8?B?" "$work/sendmail.txt" || fail "the stand-in got no mail"

echo "== a blip shorter than OnBatteryDelay runs nothing"
events_settings "Webhook=http://127.0.0.1:$http_port/ok
OnBatteryDelay=8"
: >"$work/notified.txt"
start_sim
start_headless
wait_log "APC: Connected"
wait_log "Настройки [events]: команда $work/notify, webhook http://127.0.0.1, письмо через smtp://127.0.0.1"
# On battery on the UPS's word twice (two more readings of Q), then back.
q_polls() { grep -c "rx 0x51 " "$work/upssim.log" || true; }
control "power fail"
wait_log 'APC: ALARM Raised: "!"'
before=$(q_polls)
poll 300 bash -c "[ \$(grep -c 'rx 0x51 ' '$work/upssim.log') -ge $((before + 2)) ]" ||
    fail "Q was not read after the failure"
control "power back"
wait_log "События: питание от батарей меньше 8 с (OnBatteryDelay), действия не запускались"
[ -z "$(notified)" ] || { notified; fail "the blip ran an action"; }

echo "== a power failure: ONBATT, LOWBATT, SHUTDOWN, ONLINE to every action"
control "power fail"
wait_log "События: ONBATT - команда"
control "power low"
wait_log "События: LOWBATT - команда"
wait_log "События: SHUTDOWN - команда"
control "power back"
wait_log "События: ONLINE - команда"
wait_log "События: SHUTDOWNCANCEL - команда"
for event in ONBATT LOWBATT SHUTDOWN ONLINE; do
    poll 300 grep -q "^$event|rack|[0-9.]*||two words|" "$work/notified.txt" ||
        { notified; fail "the command did not get $event"; }
    poll 300 grep -q "\"event\": *\"$event\"" "$work/webhook.txt" || fail "the webhook did not get $event"
    wait_log "События: $event - письмо через smtp://127.0.0.1: SMTP 250"
done
[ ! -e "$work/pwned" ] || fail "an argument was run by a shell"
# The mail's subject, decoded, names the event and the UPS.
python3 - "$work/mail.txt" <<'PY' || fail "the mail's subject"
import email, email.header, sys
mails = open(sys.argv[1], encoding="ascii").read().split("\n.\n")
subjects = [str(email.header.make_header(email.header.decode_header(
    email.message_from_string(m)["Subject"]))) for m in mails if m.strip()]
assert any(s.startswith("LOWBATT rack: Батарея ИБП разряжена") for s in subjects), subjects
PY
has "SECRET" && fail "a token reached the log"

echo "== a flood of events: the actions of at most 10 a minute"
stop_headless
mv "$log" "$work/cycle.log.txt"
events_settings "OnBatteryDelay=0"
sed -i -e '/^MailTo=/d' "$work/ulmora-monitor.ini"
start_headless
wait_log "APC: Connected"
: >"$work/notified.txt"
for i in $(seq 7); do
    control "power fail"
    poll 300 bash -c "[ \$(grep -c -F 'События: ONBATT - ИБП' '$log') -ge $i ]" ||
        fail "failure $i was not told"
    control "power back"
    poll 300 bash -c "[ \$(grep -c -F 'События: ONLINE - Питание' '$log') -ge $i ]" ||
        fail "return $i was not told"
done
wait_log "События: больше 10 событий в минуту"
runs=$(grep -c . "$work/notified.txt" || true)
[ "$runs" -le 10 ] || fail "$runs actions in a minute"
stop_headless

echo "== a webhook receiver that never answers"
wait "$hang" || true
cat "$work/hang.txt"
grep -q "^FAIL  webhook http://127.0.0.1: Timeout was reached (попытка 3)" "$work/hang.txt" ||
    fail "the silent receiver was not given up on"
grep -q "^status 1" "$work/hang.txt" || fail "--test-event said a silent receiver worked"
echo "PASS"
