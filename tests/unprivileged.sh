#!/usr/bin/env bash
# Runs a test program as an ordinary user, as operators run the monitor:
# root ignores the exclusive-open flag of a tty and the permissions of files,
# so a fault there never shows in a test run as root.
# Usage: unprivileged.sh TEST_PROGRAM UPSSIM [TEST ARGUMENTS...]
# As root the program and the simulator are copied to a folder the user
# "nobody" can reach, and run from there as nobody; otherwise they run as is.
set -euo pipefail
program=$1 upssim=$2
shift 2
if [ "$(id -u)" -ne 0 ]; then
    ULMORA_UPSSIM=$upssim exec "$program" "$@"
fi
work=$(mktemp -d /tmp/ulmora-unprivileged-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/test"
cp "$upssim" "$work/upssim"
chmod 755 "$work" "$work/test" "$work/upssim"
# The leak suppressions too: the checkout may be where only root may go.
suppressions=$(sed -n 's/.*suppressions=\([^: ]*\).*/\1/p' <<<"${LSAN_OPTIONS:-}")
if [ -n "$suppressions" ] && [ -f "$suppressions" ]; then
    install -m 644 "$suppressions" "$work/lsan.supp"
    export LSAN_OPTIONS=${LSAN_OPTIONS/suppressions=$suppressions/suppressions=$work/lsan.supp}
fi
cd "$work"
status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME="$work" TMPDIR=/tmp ULMORA_UPSSIM="$work/upssim" "$work/test" "$@" || status=$?
exit $status
