#!/usr/bin/env bash
# The service's sandbox and the package's maintainer scripts, without
# installing anything on this machine:
#  - systemd-analyze rates the unit's exposure at 3.5 at most ("OK" or
#    better); the settings it rates worst are printed, and every setting it
#    misses that the unit leaves out has a "# Not set:" line in the unit that
#    says why (printed as well).
#  - The package that CPack makes of this build recommends nut-client, holds
#    the simulator and its manual page, and its postinst notes the unit's
#    links for a later purge without enabling the unit.
#  - Its postrm, run on a throwaway root ($DPKG_ROOT) as an ordinary user
#    (nobody, when the suite runs as root, so that a path outside the root
#    could not be touched): "remove" leaves the administrator's enablement
#    link, "purge" removes it with the settings, the log and the state, both
#    through deb-systemd-helper's record and, without deb-systemd-helper, by
#    itself; a link of another unit stays.
# Usage: unit_security_test.sh UNIT_FILE CPACK_CONFIG
set -euo pipefail
unit=$1 cpack_config=$2
fail() {
    echo "FAIL: $*"
    exit 1
}
for tool in systemd-analyze cpack dpkg-deb deb-systemd-helper; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps"
done
work=$(mktemp -d /tmp/ulmora-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== systemd-analyze rates the unit's sandbox"
# The C locale: "-" marks what the analysis holds against the unit, "+" what it
# credits; the last field of a line is its exposure.
LC_ALL=C SYSTEMD_COLORS=0 systemd-analyze security --offline=true --no-pager "$unit" \
    >"$work/security.txt" 2>&1 || { cat "$work/security.txt"; fail "systemd-analyze failed"; }
overall=$(sed -n 's/^-> Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$work/security.txt")
[ -n "$overall" ] || { cat "$work/security.txt"; fail "systemd-analyze gave no overall exposure"; }
echo "overall exposure: $overall (at most 3.5)"
echo "rated worst:"
grep '^- ' "$work/security.txt" | awk '{ print $NF "\t" $0 }' | sort -rn -k1,1 | cut -f2- | head -n 8
awk -v e="$overall" 'BEGIN { exit !(e <= 3.5) }' || fail "the unit's exposure $overall is above 3.5"

echo "== what the unit leaves out, and why"
grep '^# Not set: ' "$unit" | sed 's/^# Not set: /  /'
# A setting the analysis misses is either in the unit (set, still rated) or
# said to be left out.
unexplained=()
while read -r setting; do
    if grep -q "^$setting=" "$unit"; then
        continue
    fi
    grep -q "^# Not set: $setting=" "$unit" || unexplained+=("$setting")
done < <(grep '^- ' "$work/security.txt" | awk '{ print $2 }' | sed 's/=.*//' | sort -u)
[ ${#unexplained[@]} -eq 0 ] ||
    fail "the unit leaves out ${unexplained[*]} without a \"# Not set:\" line that says why"
for setting in User=ulmora-monitor SupplementaryGroups=dialout Restart=on-failure \
    ConfigurationDirectory=ulmora-monitor StateDirectory=ulmora-monitor \
    LogsDirectory=ulmora-monitor 'ExecReload=/bin/kill -HUP $MAINPID' NoNewPrivileges=yes \
    'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' DevicePolicy=closed \
    'DeviceAllow=char-ttyS rw' 'DeviceAllow=char-ttyUSB rw' 'DeviceAllow=char-ttyACM rw'; do
    grep -q -x -F "$setting" "$unit" || fail "the unit has no line $setting"
done

echo "== the package: its relations and the simulator"
cpack --config "$cpack_config" -B "$work/package" >"$work/cpack.txt" 2>&1 ||
    { cat "$work/cpack.txt"; fail "cpack failed"; }
deb=$(ls "$work"/package/ulmora-monitor_*.deb)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
echo ", $recommends," | grep -q -E '[ ,]nut-client[ ,(]' || fail "the package does not recommend nut-client"
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
for f in usr/bin/ulmora-upssim usr/share/man/man1/ulmora-upssim.1.gz \
    usr/lib/systemd/system/ulmora-monitor.service; do
    [ -f "$root/$f" ] || fail "the package has no $f"
done
[ -x "$root/usr/bin/ulmora-upssim" ] || fail "the packaged simulator cannot be run"
usage=$("$root/usr/bin/ulmora-upssim" 2>&1) && fail "the simulator ran without --link"
grep -q -- "--link PATH" <<<"$usage" || fail "the packaged simulator gives no usage: $usage"
cmp -s "$unit" "$root/usr/lib/systemd/system/ulmora-monitor.service" ||
    fail "the packaged unit is not $unit"
grep -q "deb-systemd-helper update-state ulmora-monitor.service" "$work/control/postinst" ||
    fail "postinst does not note the unit's links for a purge"
if grep -q -E "systemctl enable|deb-systemd-helper (enable|reenable)" "$work/control/postinst"; then
    fail "postinst enables the service"
fi

echo "== postrm on a throwaway root"
# The unit installed, its links noted as postinst notes them, and the service
# enabled by the administrator (the link systemctl enable makes).
noted() { [ -e "$root/var/lib/systemd/deb-systemd-helper-enabled/ulmora-monitor.service.dsh-also" ]; }
wants=$root/etc/systemd/system/multi-user.target.wants
link=$wants/ulmora-monitor.service
service_state() {
    mkdir -p "$root/etc/ulmora-monitor" "$root/var/log/ulmora-monitor" "$root/var/lib/ulmora-monitor"
    echo "[comm]" >"$root/etc/ulmora-monitor/ulmora-monitor.ini"
    echo "log" >"$root/var/log/ulmora-monitor/ulmora-monitor.log"
    mkdir -p "$wants"
    ln -sfn /lib/systemd/system/ulmora-monitor.service "$link"
}
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$work"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
# maintscript PATH SCRIPT ARGUMENTS...: as dpkg runs it, on the throwaway root.
maintscript() {
    local path=$1 script=$2
    shift 2
    [ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$root"
    "${as_user[@]}" env -i PATH="$path" DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=ulmora-monitor \
        DPKG_MAINTSCRIPT_NAME="$script" /bin/sh "$work/control/$script" "$@"
}
# The state after postinst configure: the same deb-systemd-helper call.
[ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$root"
"${as_user[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DPKG_ROOT="$root" \
    DPKG_MAINTSCRIPT_PACKAGE=ulmora-monitor deb-systemd-helper update-state ulmora-monitor.service
noted || fail "deb-systemd-helper noted nothing for the unit"
grep -q -x /etc/systemd/system/multi-user.target.wants/ulmora-monitor.service \
    "$root/var/lib/systemd/deb-systemd-helper-enabled/ulmora-monitor.service.dsh-also" ||
    fail "deb-systemd-helper did not note the unit's link in multi-user.target.wants"
service_state
# dpkg removes the package's files, then runs postrm remove, then purge.
rm -rf "$root/usr"
maintscript /usr/sbin:/usr/bin:/sbin:/bin postrm remove || fail "postrm remove failed"
[ -L "$link" ] || fail "postrm remove took the administrator's enablement link"
[ -f "$root/etc/ulmora-monitor/ulmora-monitor.ini" ] || fail "postrm remove took the settings"
maintscript /usr/sbin:/usr/bin:/sbin:/bin postrm purge || fail "postrm purge failed"
[ ! -e "$link" ] && [ ! -L "$link" ] || fail "postrm purge left $link"
noted && fail "postrm purge left deb-systemd-helper's note of the unit"
for d in etc/ulmora-monitor var/log/ulmora-monitor var/lib/ulmora-monitor; do
    [ ! -e "$root/$d" ] || fail "postrm purge left /$d"
done
left=$(find "$root/etc/systemd" "$root/var/lib/systemd" \( -type f -o -type l \) 2>/dev/null || true)
[ -z "$left" ] || fail "postrm purge left: $left"
echo "purge with deb-systemd-helper: the link, the note and the folders are gone"

# Without deb-systemd-helper and without a note: links made by hand, in two
# targets, beside another unit's link.
service_state
mkdir -p "$root/etc/systemd/system/graphical.target.wants"
ln -sfn /lib/systemd/system/ulmora-monitor.service \
    "$root/etc/systemd/system/graphical.target.wants/ulmora-monitor.service"
ln -sfn /lib/systemd/system/other.service "$wants/other.service"
mkdir -p "$work/bin"
for tool in rm rmdir; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
maintscript "$work/bin" postrm purge || fail "postrm purge without deb-systemd-helper failed"
for l in "$link" "$root/etc/systemd/system/graphical.target.wants/ulmora-monitor.service"; do
    [ ! -e "$l" ] && [ ! -L "$l" ] || fail "postrm purge without deb-systemd-helper left $l"
done
[ -L "$wants/other.service" ] || fail "postrm purge took another unit's link"
[ ! -e "$root/etc/ulmora-monitor" ] || fail "postrm purge without deb-systemd-helper left the settings"
echo "purge without deb-systemd-helper: the links are gone, the other unit's stays"
echo "PASS"
