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
grep -q '^u zemlor-server ' "$work/root/usr/lib/sysusers.d/zemlor-server.conf" || fail "sysusers does not create zemlor-server"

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
  exec "$work/root/usr/bin/zemlor-server" invite --url wss://127.0.0.1:47931/ws --data :memory: $ZEMLOR_SERVER_OPTIONS
) >"$work/invite.log" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] && grep -q "needs the server's TLS options" "$work/invite.log" ||
  fail "the example options: exit $status, $(cat "$work/invite.log")"

[ "$failures" -eq 0 ] && echo "both packages are complete"
exit $(( failures > 0 ))
