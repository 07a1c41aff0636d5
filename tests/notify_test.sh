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
#     command gets the mail on its input; a webhook receiver and a mail
#     server that take the connection and never answer are given up within
#     about ActionTimeout;
#   - every text names this machine and the UPS; the webhook (text and JSON)
#     carries ntfy's Title, Priority and Tags; the mail's subject names the
#     host and the UPS, its body each reading with its unit;
#   - a power blip shorter than OnBatteryDelay runs nothing;
#   - the simulator's power failure brings ONBATT, LOWBATT, SHUTDOWN and
#     ONLINE to the command (its arguments, with $(...), ';', quotes and
#     Cyrillic, arrive verbatim; NUT's environment), the webhook and the mail;
#   - a flood of events runs the actions of at most 10 events in the minute,
#     and a LOWBATT after it runs at once, not after the minute;
#   - with a second UPS (b, on a simulator of its own) B's power failure is
#     B's event alone (UPSNAME=b) and in B's history (--history --ups b), not
#     in A's.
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
# The machine's name, as every text names it.
host=$(uname -n)

# The receivers, on loopback: HTTP, SMTP, and a socket that takes every
# connection and never says a word.
http_port=$(free_port)
smtp_port=$(free_port)
silent_port=$(free_port)
cat >"$work/receivers.py" <<'PY'
import email.header, http.server, json, socket, sys, threading, time
from aiosmtpd.controller import Controller
http_port, smtp_port, silent_port, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
lock = threading.Lock()
silent = socket.socket()
silent.bind(("127.0.0.1", silent_port))
silent.listen(16)
held = []
def hold():
    while True:
        held.append(silent.accept()[0])
threading.Thread(target=hold, daemon=True).start()
def decoded(value):
    return str(email.header.make_header(email.header.decode_header(value))) if value else None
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
                                          "title": decoded(self.headers["Title"]),
                                          "priority": self.headers["Priority"],
                                          "tags": self.headers["Tags"],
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
/usr/bin/python3 "$work/receivers.py" "$http_port" "$smtp_port" "$silent_port" "$work" \
    >"$work/receivers.txt" 2>&1 &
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

# A receiver that never answers: given up once ActionTimeout (3 s) is over,
# told as failed; it runs beside the rest and is looked at in the end.
hang_settings() {
    sed -e "s|^Command=.*||" -e "s|^MailTo=.*||" \
        -e "s|^Webhook=.*|Webhook=http://127.0.0.1:$http_port/hang|" "$work/ulmora-monitor.ini"
}

# --test-event as an administrator at a Russian console runs it.
russian_locale

echo "== --test-event: every action once, marked as a test"
events_settings "Webhook=http://127.0.0.1:$http_port/ok?token=SECRET"
output=$(run --test-event onbatt 2>&1) || { echo "$output"; fail "--test-event failed"; }
echo "$output"
grep -q "^OK    команда $work/notify: завершилась с кодом 0" <<<"$output" || fail "the command"
grep -q "^OK    webhook http://127.0.0.1: HTTP 200" <<<"$output" || fail "the webhook"
grep -q "^OK    письмо через smtp://127.0.0.1: SMTP 250" <<<"$output" || fail "the mail"
grep -q SECRET <<<"$output" && fail "the webhook's token was printed"
grep -q '"test": true' "$work/webhook.txt" || fail "the webhook was not marked as a test"
grep -q -F "ONBATT|rack||1|two words|\$(touch $work/pwned);|'q'|Батарея|Проверка (--test-event): $host, ИБП rack: ИБП перешёл" \
    "$work/notified.txt" || { notified; fail "the command's arguments and environment"; }

hang_settings >"$work/hang.ini"
own "$work/hang.ini"
(
    status=0
    start=$(date +%s)
    run --config "$work/hang.ini" --test-event ONLINE >"$work/hang.txt" 2>&1 || status=$?
    echo "status $status after $(($(date +%s) - start)) s" >>"$work/hang.txt"
) &
hang=$!
pids+=($hang)

echo "== --test-event: a failing webhook, a flaky one, a hanging command, a stand-in mail command"
cat >"$work/sendmail" <<'SH'
#!/bin/sh
cat >"${0%/*}/sendmail.txt"
SH
chmod 755 "$work/sendmail"
events_settings "Webhook=http://127.0.0.1:$http_port/flaky
WebhookFormat=text"
output=$(run --test-event LOWBATT 2>&1) || { echo "$output"; fail "a webhook failing once failed"; }
grep -q "^OK    webhook http://127.0.0.1: HTTP 200 (попытка 2)" <<<"$output" || fail "no second try"
# The text for a phone, and ntfy's headers for its notification.
/usr/bin/python3 - "$work/webhook.txt" "$host" <<'PY' || fail "the text webhook's body and headers"
import json, sys
hooks = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
hook = [h for h in hooks if h["path"] == "/flaky"][-1]
host = sys.argv[2]
assert hook["type"] == "text/plain; charset=utf-8", hook
assert hook["body"].startswith("Проверка (--test-event): %s, ИБП rack: Батарея ИБП разряжена" % host), hook
assert hook["title"] == "[проверка] LOWBATT: %s, ИБП rack" % host, hook
assert hook["priority"] == "high", hook
assert hook["tags"] == "warning,LOWBATT,rack,test", hook
PY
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
# Tried again after 1 s and 2 s: the 3 s of ActionTimeout are over before a third try.
grep -q "^FAIL  webhook http://127.0.0.1: Couldn't connect to server (попытка 2, ActionTimeout 3 с)" \
    <<<"$output" || fail "the refused webhook"
grep -q "^OK    письмо через $work/sendmail" <<<"$output" || fail "the stand-in mail command"
grep -q "^Subject: =?UTF-8?B?" "$work/sendmail.txt" || fail "the stand-in got no mail"

echo "== --test-event: a mail server that takes the connection and never answers"
sed -e "s|^Command=.*||" -e "s|^MailServer=.*|MailServer=smtp://127.0.0.1:$silent_port|" \
    "$work/ulmora-monitor.ini" >"$work/silent.ini"
own "$work/silent.ini"
status=0
start=$(date +%s)
output=$(run --config "$work/silent.ini" --test-event FSD 2>&1) || status=$?
took=$(($(date +%s) - start))
echo "$output"
[ "$status" -eq 1 ] || fail "--test-event with a silent mail server ended with $status"
grep -q "^FAIL  письмо через smtp://127.0.0.1: Timeout was reached (ActionTimeout 3 с)" \
    <<<"$output" || fail "the silent mail server was not given up on"
# ActionTimeout is 3 s; the bound is generous for a busy machine and far
# under the 30 s of old.
[ "$took" -lt 20 ] || fail "the silent mail server was given up only after $took s"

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
# The mail's subject, decoded, names the event, the host and the UPS; its
# body each reading in Russian with its unit, and no key of the program's.
/usr/bin/python3 - "$work/mail.txt" "$host" <<'PY' || fail "the mail's subject and body"
import email, email.header, re, sys
host = sys.argv[2]
mails = [email.message_from_string(m)
         for m in open(sys.argv[1], encoding="ascii").read().split("\n.\n") if m.strip()]
low = [m for m in mails if str(email.header.make_header(email.header.decode_header(
    m["Subject"]))).startswith("LOWBATT: %s, ИБП rack — Батарея ИБП разряжена" % host)]
assert low, [m["Subject"] for m in mails]
body = low[-1].get_payload(decode=True).decode("utf-8")
print(body)
assert body.startswith("%s, ИБП rack: Батарея ИБП разряжена" % host), body
assert "\nКомпьютер: %s\n" % host in body and "\nИБП: rack\n" in body, body
assert re.search(r"\nЗаряд батареи: [0-9.]+ %\n", body), body
assert not re.search(r"[a-z]+_[a-z]+|charge", body), body
PY
# The webhook's headers, JSON as it is: the title names the event, the host
# and the UPS; the priority is high for what may end in a shutdown.
/usr/bin/python3 - "$work/webhook.txt" "$host" <<'PY' || fail "the JSON webhook's headers"
import json, sys
host = sys.argv[2]
hooks = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
for event, priority in (("ONBATT", "high"), ("LOWBATT", "high"), ("SHUTDOWN", "high"),
                        ("ONLINE", "default")):
    hook = [h for h in hooks if h["path"] == "/ok" and h["body"]["event"] == event][-1]
    assert hook["type"] == "application/json", hook
    assert hook["title"] == "%s: %s, ИБП rack" % (event, host), hook
    assert hook["priority"] == priority, hook
    assert hook["tags"].split(",")[1:] == [event, "rack"], hook
    assert hook["body"]["host"] == host and hook["body"]["ups"] == "rack", hook
    assert hook["body"]["message"].startswith("%s, ИБП rack: " % host), hook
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
# What may end in a shutdown is never held back: LOWBATT's command runs
# before the minute is over and its summary told, with its own message.
control "power fail"
poll 300 bash -c "[ \$(grep -c -F 'События: ONBATT - ИБП' '$log') -ge 8 ]" || fail "failure 8 was not told"
control "power low"
wait_log "События: LOWBATT - команда"
line_of() { grep -n -F -- "$1" "$log" | head -n 1 | cut -d: -f1 || true; }
summary=$(line_of "за минуту без действий осталось событий")
[ -z "$summary" ] || [ "$summary" -gt "$(line_of "События: LOWBATT - команда")" ] ||
    fail "LOWBATT waited for the end of the flood's minute"
grep -q "^LOWBATT|rack|[0-9.]*||two words|.*|$host, ИБП rack: Батарея ИБП разряжена[^;]*|\$" \
    "$work/notified.txt" || { notified; fail "the command did not get LOWBATT's own message"; }
control "power back"
stop_headless

echo "== two UPS: B on battery is B's event and B's history, none of A's"
events_settings "OnBatteryDelay=0"
sed -i -e '/^MailTo=/d' "$work/ulmora-monitor.ini"
ups_section b >>"$work/ulmora-monitor.ini"
start_named_sim b
: >"$work/notified.txt"
total_of() { run --history "$@" 2>/dev/null | sed -n 's/^  всего: *\([0-9]*\).*/\1/p'; }
failures_of_a=$(total_of)
start_headless
wait_log "ИБП b: APC: Connected"
wait_log "ИБП rack: APC: Connected"
control_of b "power fail"
wait_log "ИБП b: События: ONBATT - команда"
poll 300 grep -q "^ONBATT|b|" "$work/notified.txt" || { notified; fail "the command did not get B's ONBATT with UPSNAME=b"; }
b_failed() { [ "$(total_of --ups b)" = 1 ]; }
poll 300 b_failed || { run --history --ups b; fail "B's failure is not in its history"; }
[ "$(total_of)" = "$failures_of_a" ] || { run --history; fail "B's failure is in A's history"; }
run --history --ups b | grep -q "идёт" || fail "B's failure is not open in its report"
run --history --ups c 2>"$work/ups-c.txt" && fail "--history --ups of an unknown UPS succeeded"
grep -q -F 'нет ИБП "c"; есть: rack, b' "$work/ups-c.txt" || { cat "$work/ups-c.txt"; fail "the unknown UPS's error does not name the known ones"; }
control_of b "power back"
wait_log "ИБП b: События: ONLINE - команда"
grep -q "|rack|" "$work/notified.txt" && { notified; fail "A told an event of B's"; }
stop_headless

echo "== a webhook receiver that never answers"
wait "$hang" || true
cat "$work/hang.txt"
grep -q "^FAIL  webhook http://127.0.0.1: Timeout was reached (ActionTimeout 3 с)" "$work/hang.txt" ||
    fail "the silent receiver was not given up on"
grep -q "^status 1" "$work/hang.txt" || fail "--test-event said a silent receiver worked"
# ActionTimeout is 3 s; the bound is generous for a busy machine and far
# under the 33 s of three tries of old.
[ "$(sed -n 's/^status 1 after \([0-9]*\) s$/\1/p' "$work/hang.txt")" -lt 20 ] ||
    fail "the silent receiver was given up only after ActionTimeout was long over"
echo "PASS"
