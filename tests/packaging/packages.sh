#!/usr/bin/env bash
# Builds both Debian packages from the build folder given and checks what
# lands where: the files, the package fields, and that the packaged server
# runs. Usage: packages.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
client=$(ls "$work"/zemlor_*.deb)
server=$(ls "$work"/zemlor-server_*.deb)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect_files DEB PATH...: each path is in the package's file list.
expect_files() {
  local deb=$1; shift
  local listing; listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for path in "$@"; do
    grep -qx "\.$path" <<<"$listing" || fail "$(basename "$deb") lacks $path"
  done
}

expect_files "$client" \
  /usr/bin/zemlor \
  /usr/share/applications/zemlor.desktop \
  /usr/share/icons/hicolor/scalable/apps/zemlor.svg \
  /usr/share/icons/hicolor/16x16/apps/zemlor.png \
  /usr/share/icons/hicolor/256x256/apps/zemlor.png \
  /usr/share/doc/zemlor/README \
  /usr/share/doc/zemlor/copyright
expect_files "$server" \
  /usr/bin/zemlor-server \
  /usr/bin/zemlor-host \
  /usr/share/doc/zemlor-server/copyright \
  /lib/systemd/system/zemlor-server.service \
  /usr/lib/sysusers.d/zemlor-server.conf \
  /usr/lib/tmpfiles.d/zemlor-server.conf \
  /etc/zemlor-server/zemlor-server.conf \
  /usr/share/doc/zemlor-server/README.md

# Each package holds only its own programs.
dpkg-deb -c "$client" | grep -q 'zemlor-server' && fail "the client package holds server files"
dpkg-deb -c "$server" | grep -q '/usr/bin/zemlor$' && fail "the server package holds the client"

# field DEB NAME EXPECTED-PATTERN
field() {
  local value; value=$(dpkg-deb -f "$1" "$2")
  grep -Eq "$3" <<<"$value" || fail "$(basename "$1") $2 is '$value', expected /$3/"
}
field "$client" Package '^zemlor$'
field "$server" Package '^zemlor-server$'
field "$client" Depends 'libqt6webenginecore6'
field "$server" Depends 'libsqlite3'
field "$server" Depends 'adduser'
field "$client" Recommends 'fonts-noto-color-emoji'

dpkg-deb -e "$server" "$work/control"
grep -qx /etc/zemlor-server/zemlor-server.conf "$work/control/conffiles" || fail "the options file is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
done

# The unit runs the packaged program as its own user with its data where the
# package says, and the user is the one sysusers creates.
dpkg-deb -x "$server" "$work/root"
unit="$work/root/lib/systemd/system/zemlor-server.service"
grep -qx 'User=zemlor-server' "$unit" || fail "the unit does not run as zemlor-server"
grep -qx 'StateDirectory=zemlor-server' "$unit" || fail "the unit has no state folder"
grep -q '^ExecStart=/usr/bin/zemlor-server --data /var/lib/zemlor-server/' "$unit" || fail "the unit's ExecStart"
grep -q '^ExecStart=.* --owner-command zemlor-host ' "$unit" || fail "the unit's start-up lines would not name zemlor-host"
grep -q '^u zemlor-server ' "$work/root/usr/lib/sysusers.d/zemlor-server.conf" || fail "sysusers does not create zemlor-server"
grep -qx 'd /var/lib/zemlor-server 0700 zemlor-server zemlor-server -' "$work/root/usr/lib/tmpfiles.d/zemlor-server.conf" ||
  fail "tmpfiles.d does not make the state folder"

# The host's wrapper is a valid script that refuses what it does not run.
sh -n "$work/root/usr/bin/zemlor-host" || fail "zemlor-host does not parse"
host_status=0
"$work/root/usr/bin/zemlor-host" serve >/dev/null 2>&1 || host_status=$?
[ "$host_status" -eq 2 ] || fail "zemlor-host runs more than the host's commands"

# The stripped server still starts and prints its usage.
"$work/root/usr/bin/zemlor-server" --help 2>&1 | grep -q '^usage: zemlor-server' || fail "the packaged server does not run"

# The example options are ones the server accepts. `invite` parses them as
# the server would and then, as installed without TLS, refuses to make an
# invite (exit 1); options it cannot parse give its usage (exit 2).
set +e
(
  set +u
  . "$work/root/etc/zemlor-server/zemlor-server.conf"
  # shellcheck disable=SC2086 # split on spaces, as systemd does
  exec "$work/root/usr/bin/zemlor-server" invite --person anya@example.org --url wss://127.0.0.1:47931/ws --data :memory: $ZEMLOR_SERVER_OPTIONS
) >"$work/invite.log" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] && grep -q "needs the server's TLS options" "$work/invite.log" ||
  fail "the example options: exit $status, $(cat "$work/invite.log")"

# The server package installed for real, as on a Debian 12 host without
# systemd running: once with systemd's sysusers and tmpfiles tools at hand,
# once without them (a fresh Debian 12 has neither). Each install goes into a
# copy-on-write view of this machine in a mount namespace of its own, so
# nothing of it stays. Only root can do that; for anyone else the part is
# skipped, and says so.
installed() {  # installed VARIANT: the facts the installed package shows, one a line
  local view=$work/view-$1
  mkdir "$view"
  unshare --mount --fork bash -eu -c '
    view=$1 deb=$2 variant=$3
    mount -t tmpfs tmpfs "$view"
    mkdir "$view/upper" "$view/scratch" "$view/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$view/upper,workdir=$view/scratch" "$view/root"
    mount --bind /dev "$view/root/dev"
    mount -t proc proc "$view/root/proc"
    root=$view/root
    if [ "$variant" = without-systemd-tools ]; then rm -f "$root/usr/bin/systemd-sysusers" "$root/usr/bin/systemd-tmpfiles"; fi
    cp "$deb" "$root/tmp/zemlor-server.deb"
    chroot "$root" dpkg -i /tmp/zemlor-server.deb >"$root/tmp/dpkg.log" 2>&1 || { cat "$root/tmp/dpkg.log"; exit 1; }
    echo "folder $(chroot "$root" stat -c "%U:%G %a" /var/lib/zemlor-server)"
    # The first invite as the host makes it: data and certificate go into that folder as the service user.
    echo "ZEMLOR_SERVER_OPTIONS=\"--port 8443 --tls-self-signed --name 127.0.0.1\"" >"$root/etc/zemlor-server/zemlor-server.conf"
    chroot "$root" sh -c "cd /root && zemlor-host invite --person anya@example.org --name Аня --output anya.zemlor" 2>&1
    echo "invite $(chroot "$root" stat -c "%U %a" /root/anya.zemlor)"
    chroot "$root" zemlor-host people 2>&1 | sed -n "s/^anya@example.org\t/open invitation /p"
    chroot "$root" zemlor-host uninvite anya@example.org 2>&1
    chroot "$root" zemlor-host people 2>&1 | sed -n "s/^anya@example.org\t/still open /p"
  ' installed "$view" "$server" "$1" 2>&1
}
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "SKIP: installing the server package needs root"
else
  for variant in with-systemd-tools without-systemd-tools; do
    facts=$(installed "$variant") || { fail "$variant: the install failed: $facts"; continue; }
    expect_fact() { grep -qx "$1" <<<"$facts" || fail "$variant: no line '$1' in: $facts"; }
    expect_fact 'folder zemlor-server:zemlor-server 700'
    expect_fact 'invite root 600'
    expect_fact $'open invitation Аня\t20.*'
    expect_fact 'zemlor-host: the invitation for anya@example.org is withdrawn'
    grep -q '^still open' <<<"$facts" && fail "$variant: the withdrawn invitation is still listed"
  done
fi

[ "$failures" -eq 0 ] && echo "both packages are complete"
exit $(( failures > 0 ))
