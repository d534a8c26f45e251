#!/usr/bin/env bash
# Installs the agent's .deb with the real dpkg into a scratch root and checks what lands
# there: files, owners and modes, the configuration file as a conffile, the unit enabled
# for the next boot, the installed executable's version, and what the maintainer scripts
# do where systemd does not run (nothing but the enablement symlinks) and where it does
# (reload, start, stop), then removal and purge.
#
#   tests/package/install_test.sh build/pkg-amd64/ravo-agent_VERSION_amd64.deb
#
# The scratch root is an overlay over this machine's own root in a private mount
# namespace, with empty /run and /tmp: dpkg, deb-systemd-helper and the libraries are
# the real ones, and nothing is written to the machine. Needs root.
set -euo pipefail

deb=$(realpath "${1:?usage: install_test.sh PACKAGE.deb}")
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)

if [[ ${RAVO_INSTALL_TEST_INSIDE:-} != 1 ]]; then
    [[ $(id -u) == 0 ]] || { echo "install_test.sh: needs root (a mount namespace and chroot)" >&2; exit 1; }
    top=$(mktemp -d /tmp/ravo-install.XXXXXX)
    trap 'rm -rf "$top"' EXIT
    # Only this process tree sees the mounts; they go away with it.
    RAVO_INSTALL_TEST_INSIDE=1 unshare --mount --fork "$0" "$deb" "$top"
    exit
fi

top=$2
mount --make-rprivate /
mount -t tmpfs tmpfs "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
r=$top/root
mount -t tmpfs tmpfs "$r/run"
mount -t tmpfs tmpfs "$r/tmp"
mount --rbind /dev "$r/dev"
mount -t proc proc "$r/proc"
# Left from the machine's own state, these would decide the outcome instead of the package.
rm -rf "$r/etc/ravo" "$r/var/lib/ravo" "$r/etc/systemd/system/"*.wants/ravo-agent.service \
    "$r/etc/systemd/system/ravo-agent.service" "$r/var/lib/systemd/deb-systemd-helper-enabled/"*ravo-agent* \
    "$r/var/lib/systemd/deb-systemd-helper-masked/ravo-agent.service"
cp "$deb" "$r/tmp/ravo-agent.deb"

# systemd cannot run in here. Its control program still does what it does without a
# running systemd (--root: enabling and disabling through symlinks); the calls that would
# need one are written down instead, and is-enabled answered from the symlink as systemd
# would. A machine's policy-rc.d (container images have one that forbids every start)
# would hide what the maintainer scripts ask for.
mv "$r/usr/bin/systemctl" "$r/usr/bin/systemctl.real"
cat >"$r/usr/bin/systemctl" <<'EOF'
#!/bin/sh
case " $* " in
    *" --root"*) exec /usr/bin/systemctl.real "$@" ;;
esac
echo "$*" >>/tmp/systemctl.log
case " $* " in
    *" is-enabled "*)
        if [ -L /etc/systemd/system/multi-user.target.wants/ravo-agent.service ]; then echo enabled; else echo disabled; exit 1; fi ;;
    *" is-active "*) exit 3 ;;
    *" --version "*) echo "systemd 252 (252)" ;;
esac
exit 0
EOF
chmod 0755 "$r/usr/bin/systemctl"
rm -f "$r/usr/sbin/policy-rc.d"

in_root() { chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }
# On a machine that has the package installed, the scratch root starts without it.
in_root dpkg -P ravo-agent >/dev/null 2>&1 || true
passed=0
failed=0
check() {
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $what" >&2
    fi
}
eq() { [[ "$1" == "$2" ]] || { echo "  got:  $1" >&2; echo "  want: $2" >&2; return 1; }; }
stat_of() { stat -c '%A %U:%G' "$r$1" 2>&1; }
calls() { cat "$r/tmp/systemctl.log" 2>/dev/null | tr '\n' ';'; }

field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
arch=$(field Architecture)

echo "== the package"
check "package name" eq "$(field Package)" ravo-agent
check "architecture is the build machine's" eq "$arch" "$(dpkg --print-architecture)"
for lib in libc6 libssl3 libqrencode4; do
    check "depends on $lib (from dpkg-shlibdeps)" grep -q "\b$lib (>= " <<<"$(field Depends)"
done
check "no C++ runtime dependency (linked in)" bash -c "! grep -q libstdc <<<'$(field Depends)'"
check "only the configuration file is a conffile" eq "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" /etc/ravo/agent.conf

echo "== install where systemd does not run"
check "dpkg -i" in_root dpkg -i /tmp/ravo-agent.deb
check "executable mode and owner" eq "$(stat_of /usr/bin/ravo-agent)" "-rwxr-xr-x root:root"
check "state directory mode and owner" eq "$(stat_of /var/lib/ravo)" "drwxr-x--- root:root"
check "configuration file mode" eq "$(stat_of /etc/ravo/agent.conf)" "-rw-r--r-- root:root"
check "unit file mode" eq "$(stat_of /lib/systemd/system/ravo-agent.service)" "-rw-r--r-- root:root"
check "unit file is the project's" cmp -s "$r/lib/systemd/system/ravo-agent.service" "$src/packaging/ravo-agent.service"
check "configuration file is the project's" cmp -s "$r/etc/ravo/agent.conf" "$src/packaging/agent.conf"
check "executable is stripped" bash -c "! readelf -S '$r/usr/bin/ravo-agent' | grep -Eq '\\.symtab|\\.debug_'"
check "installed executable's version is the package's" eq "$(in_root /usr/bin/ravo-agent version)" "$version"
check "conffile registered with its digest" eq "$(in_root dpkg-query -W -f='${Conffiles}' ravo-agent | awk '{print $1, $2}')" \
    "/etc/ravo/agent.conf $(md5sum <"$src/packaging/agent.conf" | cut -d' ' -f1)"
check "dpkg --verify finds nothing changed" in_root dpkg --verify ravo-agent
check "enabled for the next boot" eq "$(readlink "$r/etc/systemd/system/multi-user.target.wants/ravo-agent.service")" \
    /lib/systemd/system/ravo-agent.service
check "nothing asked of a running systemd where none runs" eq "$(calls)" ""
# Every key the agent reads is in the file, commented out with its default.
for key in WORKER_URL PORTAL_URL STATE_DIR DOCKER_SOCK APP_ROOT HEARTBEAT RECONCILE HEALTH_TIMEOUT LOG_LINES \
    UPDATE_URL UPDATE_PUBKEY UPDATE_INTERVAL HOSTNAME DEV WS_COMPRESSION STATUS_FILE CHECK_TIMEOUT CHECK_TOTAL; do
    check "configuration file lists $key" grep -q "^#$key=" "$r/etc/ravo/agent.conf"
done
check "configuration file sets nothing" bash -c "! grep -v '^#' '$r/etc/ravo/agent.conf' | grep -q ."
check "every key in the configuration file is one the agent reads" eq \
    "$(grep -o '^#[A-Z_]*=' "$r/etc/ravo/agent.conf" | tr -d '#=' | sort | tr '\n' ' ')" \
    "$(grep -o 'text("[A-Z_]*"\|dur("[A-Z_]*"\|flag("[A-Z_]*"\|kv.find("[A-Z_]*"' "$src/src/config/config.cpp" | grep -o '[A-Z_]*' |
        sort -u | tr '\n' ' ')"
check "the unit checks out (systemd-analyze verify)" in_root systemd-analyze verify /lib/systemd/system/ravo-agent.service
# systemd's own rating of the sandbox, 0 (locked down) to 10; a loosened unit shows here.
rated=0
exposure=$(in_root systemd-analyze security --offline=true --threshold=30 /lib/systemd/system/ravo-agent.service) || rated=$?
check "exposure at most 3.0 (systemd-analyze security)" test "$rated" = 0
echo "   $(tail -1 <<<"$exposure")"

echo "== upgrade where systemd runs"
mkdir -p "$r/run/systemd/system"
echo "# changed by the administrator" >>"$r/etc/ravo/agent.conf"
# What a self-update leaves beside the executable: the package's install wins over it.
cp "$r/usr/bin/ravo-agent" "$r/usr/bin/ravo-agent.prev"
check "dpkg -i again (upgrade)" in_root dpkg -i --force-confold /tmp/ravo-agent.deb
check "stopped before unpacking, reloaded and started after" \
    grep -Eq '^(.*;)?([^;]* )?stop ravo-agent\.service;(.*;)?[^;]*daemon-reload;(.*;)?([^;]* )?start ravo-agent\.service;$' <<<"$(calls)"
check "administrator's change to the configuration kept" grep -q "changed by the administrator" "$r/etc/ravo/agent.conf"
check "self-update's previous executable removed" test ! -e "$r/usr/bin/ravo-agent.prev"
check "root's Docker configuration directory made (tmpfiles)" eq "$(stat -c %a "$r/root/.docker")" 700

echo "== a unit the administrator disabled stays stopped"
rm -f "$r/tmp/systemctl.log"
in_root systemctl --root=/ --quiet disable ravo-agent.service
check "dpkg -i again" in_root dpkg -i --force-confold /tmp/ravo-agent.deb
check "not started" bash -c "! grep -q ' start ' '$r/tmp/systemctl.log'"
check "still disabled" test ! -e "$r/etc/systemd/system/multi-user.target.wants/ravo-agent.service"
in_root systemctl --root=/ --quiet enable ravo-agent.service

echo "== remove and purge"
echo '{}' >"$r/var/lib/ravo/device.json"
: >"$r/usr/bin/ravo-agent.prev"
rm -f "$r/tmp/systemctl.log"
check "dpkg -r" in_root dpkg -r ravo-agent
check "stopped on removal" grep -q "stop ravo-agent.service" "$r/tmp/systemctl.log"
check "executable gone" test ! -e "$r/usr/bin/ravo-agent"
check "self-update leftovers gone" test ! -e "$r/usr/bin/ravo-agent.prev"
check "unit file gone" test ! -e "$r/lib/systemd/system/ravo-agent.service"
check "configuration kept until purge" test -f "$r/etc/ravo/agent.conf"
check "device identity kept until purge" test -f "$r/var/lib/ravo/device.json"
check "dpkg -P" in_root dpkg -P ravo-agent
check "configuration gone" test ! -e "$r/etc/ravo"
check "state directory gone" test ! -e "$r/var/lib/ravo"
check "no trace left under /etc/systemd" eq "$(find "$r/etc/systemd" -name 'ravo-agent*' | wc -l)" 0

echo "$passed passed, $failed failed"
((failed == 0))
