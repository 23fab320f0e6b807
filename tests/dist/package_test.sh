#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage from a copy of the source
# kept in the build folder $1 (a fixed path, so ccache serves a rebuild),
# checks them with lintian, installs them, runs a spool job from the installed
# files the way the units run it (seccomp_exec, $2, applies their system call
# filter), then removes and purges them.
set -euo pipefail
BUILD=$1
SECCOMP_EXEC=$2
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PKG=$BUILD/package
# Outside /tmp, which the sandbox below replaces with a private one.
WORK=$(mktemp -d -p /var/tmp kolbrex-package.XXXXXX)
chmod 0755 "$WORK" # the service user reaches its download folder in here
SERVER=
TENANTS=(kbx-tenant-a kbx-tenant-b)
cleanup() {
  [[ -n $SERVER ]] && kill "$SERVER" 2>/dev/null
  for tenant in "${TENANTS[@]}"; do userdel "$tenant" >/dev/null 2>&1 || true; done
  dpkg -P kolbrex-window kolbrex >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

rm -rf "$PKG/kolbrex" "$PKG"/*.deb
mkdir -p "$PKG/kolbrex"
(cd "$ROOT" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$PKG/kolbrex")
(cd "$PKG/kolbrex" && dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$WORK/build.log" 2>&1 \
  || { tail -40 "$WORK/build.log" >&2; fail "dpkg-buildpackage failed"; }
version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
[[ $version == $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt") ]] \
  || fail "debian/changelog's version $version is not the project's"
agent=$PKG/kolbrex_${version}_amd64.deb
window=$PKG/kolbrex-window_${version}_amd64.deb

lintian "$agent" "$window" 2>&1 | grep -v '^running with root' >"$WORK/lintian" || true
[[ ! -s $WORK/lintian ]] || { cat "$WORK/lintian" >&2; fail "lintian complains"; }

contents() { dpkg-deb -c "$1" | awk '{print $NF}' | sed 's|^\./|/|' | grep -v '/$' | grep -v '^/usr/share/doc/' | sort; }
diff -u - <(contents "$agent") <<LIST || fail "unexpected contents of kolbrex"
/etc/logrotate.d/kolbrex
/lib/systemd/system/kolbrex-spool.path
/lib/systemd/system/kolbrex-spool.service
/lib/systemd/system/kolbrex-spool@.path
/lib/systemd/system/kolbrex-spool@.service
/lib/systemd/system/kolbrex@.service
/usr/bin/kolbrex
/usr/bin/kolbrex-spool
/usr/lib/sysusers.d/kolbrex.conf
/usr/lib/tmpfiles.d/kolbrex.conf
/usr/share/man/man1/kolbrex-spool.1.gz
/usr/share/man/man1/kolbrex.1.gz
LIST
diff -u - <(contents "$window") <<LIST || fail "unexpected contents of kolbrex-window"
/usr/bin/kolbrex-window
/usr/share/man/man1/kolbrex-window.1.gz
LIST

# A headless server gets no window library.
depends=$(dpkg-deb -f "$agent" Depends)
for lib in libqt6core6 libqt6network6 libssl3 libssh-4 libpq5; do
  [[ $depends == *"$lib "* ]] || fail "kolbrex's Depends lacks $lib: $depends"
done
[[ $depends != *libqt6gui* && $depends != *libqt6widgets* ]] || fail "kolbrex depends on Qt's window libraries: $depends"
[[ $(dpkg-deb -f "$window" Depends) == *"kolbrex (= $version)"* ]] || fail "kolbrex-window does not depend on kolbrex $version"

# The packages are the machine's: another work tree's run of this test
# installs and purges them too. One at a time, from here to the purge.
exec 9>/run/lock/kolbrex-package-test.lock
flock -w 900 9 || fail "another run of this test held the packages for 15 minutes"
dpkg -i "$agent" "$window" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log" >&2; fail "dpkg -i failed"; }
! ldd /usr/bin/kolbrex /usr/bin/kolbrex-spool | grep -E 'libQt6(Gui|Widgets)' || fail "the headless programs load Qt's window libraries"
for link in paths.target.wants/kolbrex-spool.path multi-user.target.wants/kolbrex-spool.service; do
  [[ -L /etc/systemd/system/$link ]] || fail "installing did not enable $link"
done
out=$(kolbrex --version)
[[ $out == "kolbrex $version" ]] || fail "--version printed \"$out\""
for page in kolbrex kolbrex-spool kolbrex-window; do
  MANWIDTH=80 man --warnings "$page" 2>"$WORK/man.err" >/dev/null || fail "man $page finds nothing"
  [[ ! -s $WORK/man.err ]] || { cat "$WORK/man.err" >&2; fail "man $page warns"; }
done
# Every key of the README's job file is described in kolbrex(1).
sed -n '/^```ini$/,/^```$/p' "$ROOT/README.md" | sed -n 's/^\([A-Za-z][A-Za-z ]*[A-Za-z]\)[0-9]*=.*/\1/p' | sort -u \
  | while read -r key; do
      grep -qE "^\.BI? $key( |\$)" "$ROOT/dist/man/kolbrex.1.in" || fail "kolbrex(1) does not describe the job-file key $key"
    done
[[ $(stat -c '%a %U' /var/lib/kolbrex) == "700 kolbrex" ]] || fail "state folder is $(stat -c '%a %U' /var/lib/kolbrex)"
[[ $(stat -c '%a %U' /var/spool/kolbrex) == "3770 kolbrex" ]] || fail "spool is $(stat -c '%a %U' /var/spool/kolbrex)"
# Two members of the group: each drops jobs, neither may rename or remove the
# other's (nor the runner's folders).
for tenant in "${TENANTS[@]}"; do useradd -M -N -g kolbrex -s /usr/sbin/nologin "$tenant"; done
as() { local who=$1; shift; setpriv --reuid="$who" --regid=kolbrex --init-groups -- "$@"; }
as kbx-tenant-a sh -c 'umask 007; echo "[FTP]" >/var/spool/kolbrex/.a.ini && mv /var/spool/kolbrex/.a.ini /var/spool/kolbrex/a.ini' \
  || fail "a member cannot drop a job"
as kolbrex mkdir -p -m 0700 /var/spool/kolbrex/running # as the runner makes it
for attempt in "mv /var/spool/kolbrex/a.ini /var/spool/kolbrex/b.ini" "rm -f /var/spool/kolbrex/a.ini" \
               "mv /var/spool/kolbrex/running /var/spool/kolbrex/elsewhere"; do
  ! as kbx-tenant-b sh -c "$attempt" 2>/dev/null || fail "another member could: $attempt"
done
[[ -f /var/spool/kolbrex/a.ini && -d /var/spool/kolbrex/running ]] || fail "another member moved a job or the runner's folder"
as kbx-tenant-a rm /var/spool/kolbrex/a.ini || fail "a member cannot take its own job back"

# The units as installed: systemd accepts them and rates them well protected.
for unit in "kolbrex@$(systemd-escape --path /var/spool/kolbrex/job.ini).service" kolbrex-spool.path kolbrex-spool.service \
  kolbrex-spool@kolbrex.path kolbrex-spool@kolbrex.service; do
  systemd-analyze verify "$unit" >"$WORK/verify.log" 2>&1 && [[ ! -s $WORK/verify.log ]] \
    || { cat "$WORK/verify.log" >&2; fail "systemd-analyze verify $unit"; }
done
for unit in kolbrex@.service kolbrex-spool.service kolbrex-spool@.service; do
  exposure=$(systemd-analyze security --offline=true "/lib/systemd/system/$unit" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "$unit is rated ${exposure:-?} exposed"
done

# A download job through the installed runner, run as the service runs it:
# the user kolbrex, umask 0077, no capabilities, no new privileges, no core
# file, a file system that is read-only but for the spool, the state folder
# and the download folder, a private /tmp, and the units' system calls
# (@system-service without @privileged, sockets of four families).
expand() {
  systemd-analyze syscall-filter "$1" | tail -n +2 | sed 's/^ *//; /^#/d; /^$/d' | while read -r name; do
    if [[ $name == @* ]]; then expand "$name"; else echo "$name"; fi
  done
}
comm -23 <(expand @system-service | sort -u) <(expand @privileged | sort -u) >"$WORK/allowed"
mkdir -p "$WORK/remote" "$WORK/incoming"
head -c 300000 /dev/urandom >"$WORK/remote/data.bin"
chown kolbrex:kolbrex "$WORK/incoming"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -d "$WORK/remote" >"$WORK/server.log" 2>&1 &
SERVER=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { cat "$WORK/server.log" >&2; fail "pyftpdlib did not start"; }
printf '[FTP]\nHost=127.0.0.1\nPort=%s\nUserID=anonymous\nPassword=a@b\nPassive=1\n[Files]\nType=0\nNum=1\nFile1=data.bin\nDest1=%s\n' \
  "$port" "$WORK/incoming" >/var/spool/kolbrex/.job
chmod 0660 /var/spool/kolbrex/.job
mv /var/spool/kolbrex/.job "/var/spool/kolbrex/nightly \$(touch x).ini"
touch -d '-1 minute' "/var/spool/kolbrex/nightly \$(touch x).ini"
cp "$SECCOMP_EXEC" "$WORK/seccomp_exec" # the build folder may lie under /tmp
unshare --mount --propagation private -- bash -euc '
  for dir in /var/spool/kolbrex /var/lib/kolbrex "$1"; do mount --bind "$dir" "$dir"; done
  findmnt -rno TARGET | grep -vE "^/(proc|sys|dev)(/|$)" | while read -r target; do
    case " /var/spool/kolbrex /var/lib/kolbrex $1 " in *" $target "*) continue;; esac
    mount -o remount,bind,ro "$target" 2>/dev/null || true
  done
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  umask 0077
  ulimit -c 0
  cd /
  exec setpriv --reuid=kolbrex --regid=kolbrex --init-groups --no-new-privs --inh-caps=-all --bounding-set=-all \
    env -i PATH=/usr/bin:/bin STATE_DIRECTORY=/var/lib/kolbrex bash -c "
      touch /usr/kolbrex-probe 2>/dev/null && exit 10
      grep -q \"^NoNewPrivs:[[:space:]]*1\" /proc/self/status || exit 11
      grep -q \"^CapBnd:[[:space:]]*0000000000000000\" /proc/self/status || exit 12
      \"\$0\" \"\$1\" grep -q \"^Seccomp:[[:space:]]*2\" /proc/self/status || exit 13
      exec \"\$0\" \"\$1\" kolbrex-spool /var/spool/kolbrex" "$2" "$3"
' sandbox "$WORK/incoming" "$WORK/seccomp_exec" "$WORK/allowed" >"$WORK/runner.log" 2>&1 || { cat "$WORK/runner.log" >&2; fail "the runner failed in the sandbox (status $?)"; }
cmp "$WORK/remote/data.bin" "$WORK/incoming/data.bin" || { cat "$WORK/runner.log" >&2; fail "the download differs"; }
[[ ! -e /x && ! -e /var/spool/kolbrex/x && ! -e "$WORK/incoming/x" ]] || fail "a job's name ran as a command"
[[ -z $(find /var/spool/kolbrex -maxdepth 1 -type f) ]] || fail "the job is still in the spool"
# The log rotates as the service's user, and the new one is private too.
logrotate --force --state "$WORK/logrotate.state" /etc/logrotate.d/kolbrex || fail "logrotate failed"
[[ $(stat -c '%a %U' /var/lib/kolbrex/transfer.log.1) == "600 kolbrex" ]] || fail "the rotated log is not kolbrex's alone"
mv /var/lib/kolbrex/transfer.log.1 /var/lib/kolbrex/transfer.log
for file in /var/lib/kolbrex/transfer.log /var/lib/kolbrex/Remote.dir "$WORK/incoming/data.bin"; do
  [[ $(stat -c '%a %U' "$file") == "600 kolbrex" ]] || fail "$file is $(stat -c '%a %U' "$file")"
done
grep -q 'Summary: 1 file done, 0 failed' /var/lib/kolbrex/transfer.log || { cat /var/lib/kolbrex/transfer.log >&2; fail "the log holds no finished transfer"; }

# Removed: the programs and units go, the jobs and logs stay; purged: they go too.
dpkg -r kolbrex-window kolbrex >"$WORK/remove.log" 2>&1 || { cat "$WORK/remove.log" >&2; fail "dpkg -r failed"; }
[[ ! -e /usr/bin/kolbrex && ! -e /lib/systemd/system/kolbrex-spool.path ]] || fail "removal left the programs or units"
[[ -d /var/lib/kolbrex && -d /var/spool/kolbrex ]] || fail "removal took the state folder or the spool"
dpkg -P kolbrex >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log" >&2; fail "dpkg -P failed"; }
grep -q "removing /var/lib/kolbrex" "$WORK/purge.log" || { cat "$WORK/purge.log" >&2; fail "purge did not say what it removes"; }
for path in /var/lib/kolbrex /var/spool/kolbrex /etc/logrotate.d/kolbrex /etc/systemd/system/paths.target.wants/kolbrex-spool.path \
            /etc/systemd/system/multi-user.target.wants/kolbrex-spool.service; do
  [[ ! -e $path && ! -L $path ]] || fail "purge left $path"
done
echo "package_test: $(basename "$agent") and $(basename "$window") built, checked, installed, run and purged"
