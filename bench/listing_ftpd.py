#!/usr/bin/env python3
"""A bench FTP server whose folder pub/ holds COUNT files, for timing clients
on a large listing rather than a server's own work on one.

    listing_ftpd.py PORT COUNT

Every LIST (and NLST) of pub/ sends the whole folder as `ls -l` lines
(file0000001.dat ...), whatever pattern it names, as a server does that
leaves masks to its client; the lines are made once, before the greeting.
RETR of any listed name sends FILE_SIZE bytes. Passive (PASV, EPSV) and
active (PORT, EPRT) data connections, one session at a time per thread.
Loopback only; the bench kills it when it is done.
"""
import socket
import socketserver
import sys

FILE_SIZE = 10240
PORT = int(sys.argv[1])
COUNT = int(sys.argv[2])
NAMES = [b"file%07d.dat" % n for n in range(1, COUNT + 1)]
LISTING = b"".join(b"-rw-r--r--    1 1000     1000        %d Jan 03 06:22 %s\r\n" % (FILE_SIZE, n)
                   for n in NAMES)
SHORT = b"".join(n + b"\r\n" for n in NAMES)
CONTENT = bytes(range(256)) * (FILE_SIZE // 256)
KNOWN = set(NAMES)


class Session(socketserver.StreamRequestHandler):
    def reply(self, line):
        self.wfile.write(line.encode() + b"\r\n")
        self.wfile.flush()

    def data_connection(self):
        if self.passive is not None:
            conn, _ = self.passive.accept()
            self.passive.close()
            self.passive = None
            return conn
        return socket.create_connection(self.active, 10)

    def send_data(self, payload):
        self.reply("150 Opening data connection")
        with self.data_connection() as conn:
            conn.sendall(payload)
        self.reply("226 Transfer complete")

    def listen(self):
        self.passive = socket.socket()
        self.passive.bind(("127.0.0.1", 0))
        self.passive.listen(1)
        return self.passive.getsockname()[1]

    def handle(self):
        self.passive = None
        self.active = None
        self.reply("220 listing bench ready")
        for raw in self.rfile:
            line = raw.rstrip(b"\r\n")
            verb, _, arg = line.partition(b" ")
            verb = verb.upper()
            if verb == b"USER":
                self.reply("331 Password please")
            elif verb == b"PASS":
                self.reply("230 Logged in")
            elif verb == b"SYST":
                self.reply("215 UNIX Type: L8")
            elif verb == b"FEAT":
                self.reply("211-Features:\r\n SIZE\r\n EPSV\r\n211 End")
            elif verb == b"PWD":
                self.reply('257 "/"')
            elif verb in (b"CWD", b"TYPE", b"OPTS", b"NOOP", b"MODE", b"STRU"):
                self.reply("200 OK" if verb != b"CWD" else "250 OK")
            elif verb == b"PASV":
                port = self.listen()
                self.reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
            elif verb == b"EPSV":
                self.reply("229 Entering Extended Passive Mode (|||%d|)" % self.listen())
            elif verb == b"PORT":
                p = [int(x) for x in arg.split(b",")]
                self.active = (".".join(map(str, p[:4])), p[4] * 256 + p[5])
                self.reply("200 PORT OK")
            elif verb == b"EPRT":
                fields = arg.split(arg[:1])
                self.active = (fields[2].decode(), int(fields[3]))
                self.reply("200 EPRT OK")
            elif verb == b"LIST":
                self.send_data(LISTING)
            elif verb == b"NLST":
                self.send_data(SHORT)
            elif verb in (b"RETR", b"SIZE"):
                name = arg.rsplit(b"/", 1)[-1]
                if name not in KNOWN:
                    self.reply("550 No such file")
                elif verb == b"SIZE":
                    self.reply("213 %d" % FILE_SIZE)
                else:
                    self.send_data(CONTENT)
            elif verb == b"QUIT":
                self.reply("221 Bye")
                return
            else:
                self.reply("502 Not implemented")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


with Server(("127.0.0.1", PORT), Session) as server:
    server.serve_forever()
