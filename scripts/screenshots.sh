#!/usr/bin/env bash
# Takes the pictures of the main window for the README, docs/window-en.png and
# docs/window-is.png: the real kolbrex on a virtual display (Xvfb, with IceWM
# for the window frame and the tray) while it downloads a file from a slowed
# pyftpdlib server on 127.0.0.1, once in English and once in Icelandic.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target kolbrex >/dev/null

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
  local tries=$1
  shift
  for ((i = 0; i < tries; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# The display picks a free number itself. The window manager gets a settings
# folder of its own, so no user's configuration changes the pictures.
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 640x336x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
exec 3>&-
wait_for 100 test -s "$WORK/display" || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$WORK/display")"
mkdir -p "$WORK/icewm"
ICEWM_PRIVCFG="$WORK/icewm" icewm >/dev/null 2>&1 &
PIDS+=($!)

# An FTP server that sends 64 KiB a second, so the transfer stays on screen.
mkdir -p "$WORK/home" "$WORK/in"
head -c 4000000 /dev/zero >"$WORK/home/report-2025.zip"
cat >"$WORK/server.py" <<'PY'
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

authorizer = DummyAuthorizer()
authorizer.add_user("demo", "demo", sys.argv[1], perm="elr")
ThrottledDTPHandler.read_limit = ThrottledDTPHandler.write_limit = 65536
FTPHandler.authorizer = authorizer
FTPHandler.dtp_handler = ThrottledDTPHandler
FTPHandler.permit_foreign_addresses = False
FTPHandler.banner = "demo server ready"
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(server.address[1], flush=True)
server.serve_forever()
PY
/usr/bin/python3 "$WORK/server.py" "$WORK/home" >"$WORK/port" 2>/dev/null &
PIDS+=($!)
wait_for 100 test -s "$WORK/port" || { echo "screenshots: the FTP server did not start" >&2; exit 1; }
PORT="$(head -n1 "$WORK/port")"
sleep 1 # the window manager's panel comes up

# One run of the agent from a folder of its own: transfer.log lands beside the
# executable, and "working.avi" is looked for in the current folder, where there
# is none, so the built-in clip plays. The picture is taken once the transfer runs.
cp "$BUILD_DIR/src/agent/kolbrex" "$BUILD_DIR/src/agent/kolbrex-window" "$WORK/"
shoot() { # language, picture
  cat >"$WORK/job.ini" <<INI
[FTP]
Name=Nightly reports
Host=127.0.0.1
Port=$PORT
UserID=demo
Password=demo
[Files]
Type=0
Num=1
File1=report-2025.zip
Dest1=$WORK/in
INI
  rm -f "$WORK/in/"* "$WORK/FTPtfag.ini" "$WORK/transfer.log"
  (cd "$WORK" && exec ./kolbrex "$WORK/job.ini" "$1" >/dev/null 2>&1) &
  local agent=$!
  if ! wait_for 200 grep -q "Transaction starts" "$WORK/transfer.log" 2>/dev/null; then
    echo "screenshots: the transfer did not start; transfer.log says:" >&2
    cat "$WORK/transfer.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 2 # some progress; the clip and the tray icon turn
  # The window at its design position (208, 196) with its frame, and the tray.
  import -window root -crop 440x166+200+170 +repage "$2"
  kill "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
}
mkdir -p "$ROOT/docs"
shoot 0 "$ROOT/docs/window-en.png"
shoot 1 "$ROOT/docs/window-is.png"
echo "screenshots: docs/window-en.png docs/window-is.png"
