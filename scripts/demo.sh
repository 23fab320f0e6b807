#!/usr/bin/env bash
# The main job, end to end: start a real FTP server (pyftpdlib) on a free
# loopback port, upload a folder of files through a mask, download them again
# through a remote mask with Remove Source, and check every byte.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/build.sh" >/dev/null

DEMO="$(mktemp -d /tmp/kolbrex-demo.XXXXXX)"
SERVER_PID=""
# The demo's own outcome is the exit status: the server, killed here, ends
# with 143, and that must not become the script's.
cleanup() {
  local status=$?
  if [[ -n "$SERVER_PID" ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$DEMO"
  exit "$status"
}
trap cleanup EXIT

mkdir -p "$DEMO/bin" "$DEMO/home/incoming" "$DEMO/out" "$DEMO/back"
# The log lives beside the executable: a private copy keeps this run's log apart.
cp "$BUILD_DIR/src/agent/kolbrex" "$BUILD_DIR/src/agent/kolbrex-window" "$DEMO/bin/"

PORT="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
PASSWORD="demo-$RANDOM$RANDOM"
echo "$PASSWORD" | /usr/bin/python3 "$ROOT/tests/support/pyftpd_server.py" "$PORT" "$DEMO/home" demo &
SERVER_PID=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.1
done
echo "FTP server (pyftpdlib) on 127.0.0.1:$PORT"

# Sample data: a few files of different sizes, one of them hidden (not sent).
for n in 1 2 3 4 5; do
  head -c $((n * 300000 + n)) /dev/urandom >"$DEMO/out/file$n.bin"
done
echo "hidden" >"$DEMO/out/.hidden.bin"

write_job() { # $1 job path, $2 [Files] body, $3 extra [FTP] lines
  cat >"$1" <<JOB
[FTP]
Name=Demo
Host=127.0.0.1
Port=$PORT
UserID=demo
Password=$PASSWORD
TimeOut=10000
HideForm=1
$3
[Files]
$2
JOB
}

run_job() { # $1 job path, $2 title
  echo "== $2"
  set +e
  "$DEMO/bin/kolbrex" "$1"
  local status=$?
  set -e
  echo "   exit status $status"
  return $status
}

write_job "$DEMO/upload.ini" "Type=1
Num=1
File1=$DEMO/out/*.bin
Dest1=incoming" ""
run_job "$DEMO/upload.ini" "upload $DEMO/out/*.bin -> incoming"

write_job "$DEMO/download.ini" "Type=0
Num=1
File1=incoming/*.bin
Dest1=$DEMO/back" "Remove Source=1"
run_job "$DEMO/download.ini" "download incoming/*.bin -> $DEMO/back, removing the remote sources"

echo "== transfer.log"
cat "$DEMO/bin/transfer.log"

echo "== result"
ok=1
for f in "$DEMO"/out/file*.bin; do
  name="$(basename "$f")"
  if cmp -s "$f" "$DEMO/back/$name"; then
    echo "   $name: identical ($(stat -c %s "$f") bytes)"
  else
    echo "   $name: DIFFERENT or missing"; ok=0
  fi
done
[[ -e "$DEMO/back/.hidden.bin" ]] && { echo "   hidden file was transferred"; ok=0; }
left="$(ls -A "$DEMO/home/incoming")"
[[ -n "$left" ]] && { echo "   remote sources not removed: $left"; ok=0; }
[[ -e "$DEMO/upload.ini" || -e "$DEMO/download.ini" ]] && { echo "   a job file was not deleted"; ok=0; }
if ((ok)); then echo "DEMO PASSED: every file came back byte-identical"; else echo "DEMO FAILED"; exit 1; fi
