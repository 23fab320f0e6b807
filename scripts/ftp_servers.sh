#!/usr/bin/env bash
# Unpacks Debian's pure-ftpd and proftpd (with its TLS module) into a private folder for the
# interoperability tests. Their packages cannot be installed beside vsftpd
# (each provides ftp-server), so they are downloaded and unpacked, never
# installed; their shared libraries are ordinary packages (see setup.sh).
# Idempotent: does nothing when both servers are unpacked already.
set -euo pipefail

DEST="${KOLBREX_FTP_SERVERS:-/var/cache/kolbrex-ftp-servers}"
DEBS=(pure-ftpd pure-ftpd-common proftpd-core proftpd-mod-crypto)

unpacked() { [[ -x $DEST/root/usr/sbin/pure-ftpd && -x $DEST/root/usr/bin/pure-pw && -x $DEST/root/usr/sbin/proftpd && -f $DEST/root/usr/lib/proftpd/mod_tls.so ]]; }
unpacked && exit 0

mkdir -p "$DEST"
exec 9>"$DEST/.lock"
flock 9
unpacked && exit 0

echo "ftp_servers: unpacking ${DEBS[*]} into $DEST"
work="$(mktemp -d "$DEST/.new.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# apt's download user must be able to write here.
chmod 0777 "$work"
# A fresh machine may have no package lists yet.
(cd "$work" && apt-get download -qq "${DEBS[@]}" >/dev/null 2>&1) \
  || { apt-get update -qq && (cd "$work" && apt-get download -qq "${DEBS[@]}" >/dev/null); }
mkdir "$work/root"
for deb in "$work"/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
done
rm -rf "$DEST/root"
mv "$work/root" "$DEST/root"
