#!/usr/bin/env bash
# Builds the Debian package from the build folder $1, checks its contents and
# dependencies, runs the extracted program with --version, and has systemd
# verify the extracted units against a root that holds the package's files.
set -euo pipefail
BUILD=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1 \
  || { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
debs=("$WORK"/out/kolbrex_*.deb)
[[ -f ${debs[0]} && ${#debs[@]} -eq 1 ]] || fail "expected one kolbrex_*.deb in ${debs[*]}"
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")

# Contents: the program, the runner, the man page, the units and the service user.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$WORK/contents"
cat >"$WORK/expected" <<LIST
/usr/bin/kolbrex
/usr/bin/kolbrex-spool
/usr/bin/kolbrex-window
/usr/lib/systemd/system/kolbrex-spool.path
/usr/lib/systemd/system/kolbrex-spool.service
/usr/lib/systemd/system/kolbrex@.service
/usr/lib/sysusers.d/kolbrex.conf
/usr/lib/tmpfiles.d/kolbrex.conf
/usr/share/man/man1/kolbrex.1.gz
LIST
diff -u "$WORK/expected" "$WORK/contents" || fail "unexpected package contents"

# Dependencies: Qt's runtime, and OpenSSL's whenever the program links it.
depends=$(dpkg-deb -f "$deb" Depends)
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"
for lib in libqt6core6 libqt6network6 libqt6widgets6; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
if readelf -d "$BUILD/src/agent/kolbrex" | grep -q 'NEEDED.*libssl'; then
  [[ $depends == *libssl3* ]] || fail "the program links OpenSSL but Depends lacks libssl3: $depends"
fi
dpkg-deb -I "$deb" postinst >/dev/null || fail "no postinst to make the service user"

root=$WORK/root
dpkg-deb -x "$deb" "$root"
out=$("$root/usr/bin/kolbrex" --version)
[[ $out == "kolbrex $version" ]] || fail "--version printed \"$out\""
MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/kolbrex.1.gz" 2>"$WORK/man.err" >/dev/null
[[ ! -s $WORK/man.err ]] || { cat "$WORK/man.err" >&2; fail "the man page has warnings"; }

# systemd resolves the programs and the units it depends on inside the root,
# and looks up the units' man page there too.
cp -rn /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
for unit in "kolbrex@$(systemd-escape --path /var/spool/kolbrex/job.ini).service" \
            kolbrex-spool.path kolbrex-spool.service; do
  MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" "$unit" >"$WORK/verify.log" 2>&1 \
    || { cat "$WORK/verify.log" >&2; fail "systemd-analyze verify $unit failed"; }
  [[ ! -s $WORK/verify.log ]] || { cat "$WORK/verify.log" >&2; fail "systemd-analyze verify $unit warned"; }
done
echo "package_test: $(basename "$deb") checked"
