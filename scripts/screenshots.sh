#!/usr/bin/env bash
# Takes the pictures of the main window for the README: the real kolbrex on a
# virtual display (Xvfb, with IceWM for the window frame and the tray), while it
# downloads a file from a slow FTP server on 127.0.0.1, once in English and
# once in Icelandic. Writes docs/window-en.png and docs/window-is.png.
#
# Usage: scripts/screenshots.sh            (BUILD_DIR defaults to build/)
# Needs the packages of scripts/setup.sh; builds kolbrex when it is missing.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
KOLBREX="$BUILD_DIR/src/agent/kolbrex"
SCREEN=640x360

if [[ ! -x "$KOLBREX" ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" --target kolbrex -j"$(nproc)"
fi

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
  local tries=$1; shift
  for ((i = 0; i < tries; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# The display, its window manager (its own settings folder, so no user's
# configuration changes the picture) and the FTP server.
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 "${SCREEN}x24" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
exec 3>&-
wait_for 100 test -s "$WORK/display" || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$WORK/display")"
mkdir -p "$WORK/icewm"
ICEWM_PRIVCFG="$WORK/icewm" icewm >"$WORK/icewm.log" 2>&1 &
PIDS+=($!)

mkdir -p "$WORK/ftp" "$WORK/in"
head -c $((384 * 1024)) /dev/urandom >"$WORK/ftp/report.zip"
echo demo | python3 - "$WORK/ftp" "$WORK/port" >"$WORK/ftpd.log" 2>&1 <<'PY' &
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

home, port_file = sys.argv[1], sys.argv[2]
authorizer = DummyAuthorizer()
authorizer.add_user("demo", sys.stdin.readline().strip(), home, perm="elr")
dtp = ThrottledDTPHandler
dtp.write_limit = 48 * 1024  # bytes a second sent: the download takes about eight seconds
FTPHandler.authorizer = authorizer
FTPHandler.dtp_handler = dtp
FTPHandler.permit_foreign_addresses = False
server = FTPServer(("127.0.0.1", 0), FTPHandler)
with open(port_file, "w") as f:
    f.write(str(server.address[1]))
server.serve_forever()
PY
PIDS+=($!)
wait_for 100 test -s "$WORK/port" || { echo "screenshots: the FTP server did not start" >&2; exit 1; }
sleep 1 # let the window manager settle

# One run of the agent, from a folder of its own (transfer.log lands beside the
# executable, "working.avi" is looked for in the current folder: the built-in
# clip plays), photographed while the file comes in.
shoot() {
  local language=$1 out=$2 run="$WORK/run-$1"
  mkdir -p "$run"
  cp "$KOLBREX" "$run/kolbrex"
  cat >"$run/job.ini" <<EOF
[FTP]
Name=Nightly reports
Host=127.0.0.1
Port=$(cat "$WORK/port")
UserID=demo
Password=demo
TimeOut=10000
[Files]
Type=0
Num=1
File1=report.zip
Dest1=$WORK/in
EOF
  rm -f "$WORK/in/report.zip"
  (cd "$run" && exec ./kolbrex job.ini $language >"$run/stdout.log" 2>&1) &
  local pid=$!
  PIDS+=($pid)
  if ! wait_for 200 grep -q "Transaction starts" "$run/transfer.log" 2>/dev/null; then
    echo "screenshots: no transfer started; the log says:" >&2
    cat "$run/transfer.log" >&2 2>/dev/null || true
    kill -0 "$pid" 2>/dev/null || exit 1
    echo "screenshots: taking the window as it is" >&2
  fi
  sleep 2.5 # some progress on the bar, the clip and the tray icon turning
  import -window root "$out"
  # The agent ends by itself when the download is done.
  wait_for 300 bash -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
  echo "screenshots: wrote $out"
}

mkdir -p "$ROOT/docs"
shoot "" "$ROOT/docs/window-en.png"
shoot 1 "$ROOT/docs/window-is.png"
