#!/usr/bin/env bash
# Takes the pictures of the agent's window in both languages, docs/window-en.png
# and docs/window-is.png: the real program under Xvfb, downloading a file from
# a slowed-down pyftpdlib server on loopback.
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

mkdir -p "$WORK/home" "$WORK/in"
head -c 4000000 /dev/zero >"$WORK/home/report-2025.zip"

# An FTP server that sends 64 KiB a second, so the transfer stays on screen.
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
FTPHandler.banner = "demo server ready"
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(server.address[1], flush=True)
server.serve_forever()
PY
/usr/bin/python3 "$WORK/server.py" "$WORK/home" >"$WORK/port" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 50); do [[ -s "$WORK/port" ]] && break; sleep 0.1; done
PORT="$(head -n1 "$WORK/port")"

DISPLAY_NUMBER=97
Xvfb ":$DISPLAY_NUMBER" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
sleep 1

cp "$BUILD_DIR/src/agent/kolbrex" "$WORK/kolbrex"
shoot() { # language, picture
  cat >"$WORK/job.ini" <<INI
[FTP]
Name=Screenshot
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
  rm -f "$WORK/in/"* "$WORK/FTPtfag.ini"
  (cd "$WORK" && DISPLAY=":$DISPLAY_NUMBER" ./kolbrex "$WORK/job.ini" "$1" >/dev/null 2>&1) &
  local agent=$!
  sleep 6
  # The window stands at its design position, 208,196, with no frame under Xvfb.
  import -display ":$DISPLAY_NUMBER" -window root -crop 336x87+208+196 +repage "$2"
  kill "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
}
shoot 0 "$ROOT/docs/window-en.png"
shoot 1 "$ROOT/docs/window-is.png"
echo "screenshots: docs/window-en.png docs/window-is.png"
