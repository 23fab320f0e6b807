#!/usr/bin/python3
"""An FTP server demanding explicit TLS on 127.0.0.1 that cuts its first
upload short: it reads READ bytes of the first STOR, waits a second, ends the
data connection (FIN) without close_notify and with the rest unread, and
still answers 226. Every later upload is read to its end, which is answered
with close_notify.

Usage: tls_upload_fault_ftpd.py CERT KEY READ HOME; prints the port on the
first line, then serves one session after another (passive data
connections only) until no client comes for a minute. Files live in HOME.
"""
import os
import socket
import ssl
import sys
import time


class Session:
    def __init__(self, connection, context, home, state):
        self.control = connection
        self.context = context
        self.home = home
        self.state = state
        self.pending = b""
        self.passive = None

    def reply(self, text):
        self.control.sendall((text + "\r\n").encode())

    def read_line(self):
        while b"\n" not in self.pending:
            chunk = self.control.recv(4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    @staticmethod
    def end_data(data):
        # close_notify, without waiting for the client's: a client that only
        # reads sends none.
        data.setblocking(False)
        try:
            data.unwrap()
        except (ssl.SSLError, OSError):
            pass
        data.close()

    def open_data(self):
        connection, _ = self.passive.accept()
        self.passive.close()
        self.passive = None
        connection.settimeout(30)
        return self.context.wrap_socket(connection, server_side=True)

    def receive(self, name, append):
        self.reply("150 Ready for the data")
        data = self.open_data()
        path = os.path.join(self.home, name)
        received = b""
        cut = self.state["cut"]
        self.state["cut"] = False
        while True:
            if cut and len(received) >= self.state["read"]:
                break
            chunk = data.recv(65536)
            if not chunk:
                break
            received += chunk
        with open(path, "ab" if append else "wb") as file:
            file.write(received)
        if cut:
            # The end of the stream (FIN) without close_notify and with the
            # rest unread, then the usual 226.
            time.sleep(1)
            socket.socket.shutdown(data, socket.SHUT_WR)
            time.sleep(0.5)
            self.reply("226 Transfer complete")
            data.close()
            return
        self.end_data(data)
        self.reply("226 Transfer complete")

    def list(self, name):
        self.reply("150 Here comes the listing")
        data = self.open_data()
        path = os.path.join(self.home, name)
        if name and os.path.isfile(path):
            line = "-rw-r--r--   1 owner group %d Jan 01 10:00 %s\r\n" % (os.path.getsize(path), name)
            data.sendall(line.encode("latin-1"))
        self.end_data(data)
        self.reply("226 Listing sent")

    def run(self):
        self.reply("220 TLS upload fault server ready")
        while True:
            line = self.read_line()
            if line is None:
                return
            verb, _, argument = line.partition(" ")
            verb = verb.upper()
            if verb == "AUTH":
                self.reply("234 Proceed")
                self.control = self.context.wrap_socket(self.control, server_side=True)
            elif verb == "USER":
                self.reply("331 Password required")
            elif verb == "PASS":
                self.reply("230 Logged in")
            elif verb in ("PBSZ", "PROT", "TYPE"):
                self.reply("200 OK")
            elif verb == "EPSV":
                self.passive = socket.socket()
                self.passive.bind(("127.0.0.1", 0))
                self.passive.listen(1)
                self.passive.settimeout(30)
                self.reply("229 Entering Extended Passive Mode (|||%d|)" % self.passive.getsockname()[1])
            elif verb in ("STOR", "APPE"):
                self.receive(argument, verb == "APPE")
            elif verb == "LIST":
                self.list(argument)
            elif verb == "SIZE":
                path = os.path.join(self.home, argument)
                if os.path.isfile(path):
                    self.reply("213 %d" % os.path.getsize(path))
                else:
                    self.reply("550 No such file")
            elif verb == "QUIT":
                self.reply("221 Goodbye")
                return
            else:
                self.reply("502 Not implemented")


def main():
    cert, key, read, home = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(60)
    print(listener.getsockname()[1], flush=True)
    state = {"cut": True, "read": read}
    while True:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            return
        connection.settimeout(30)
        try:
            Session(connection, context, home, state).run()
        except (OSError, ssl.SSLError) as error:
            print("session ended: %s" % error, file=sys.stderr, flush=True)
        finally:
            connection.close()


if __name__ == "__main__":
    main()
