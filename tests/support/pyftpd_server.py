#!/usr/bin/python3
"""pyftpdlib on loopback for the tests: one user with full rights in one home.

Usage: pyftpd_server.py PORT HOME USER [ADDRESS [CERT KEY]], ADDRESS 127.0.0.1
(default) or ::1, with the password on the first line of standard input (so
it never shows on a command line). With a certificate and its key, TLS is
required for the login and for every data connection.

Faults, from the environment: PYFTPD_DOWNLOAD_RATE, bytes per second of each
download's data connection; PYFTPD_DROP, the share (0 to 1) of data
connections the server closes after a random part of the file, as a network
that drops transfers would; with PYFTPD_DROP_SESSION=1 such a cut closes the
session's control connection too, as a network that drops the whole session.
"""
import logging
import os
import random
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def faulty_data_handler(rate, drop, whole_session):
    chance = random.Random(22)

    class FaultyDTP(ThrottledDTPHandler):
        write_limit = rate
        # A data connection the client closed before the server took it up
        # (a busy machine) is closed inside the base class's setup, before
        # pyftpdlib's throttled handler sets this; without it that close
        # raises and the whole server ends.
        _throttler = None

        def __init__(self, sock, cmd_channel):
            super().__init__(sock, cmd_channel)
            self.cut_after = chance.randint(1, 256 * 1024) if chance.random() < drop else None
            self.sent = 0

        def send(self, data):
            if self.cut_after is not None and self.sent >= self.cut_after:
                self.cut_after = None
                if whole_session:
                    self.cmd_channel.close()
                self.close()
                return 0
            sent = super().send(data)
            self.sent += sent
            return sent

    return FaultyDTP


def main():
    port, home, user = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    address = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    password = sys.stdin.readline().rstrip("\n")
    logging.basicConfig(level=logging.WARNING)

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, home, perm="elradfmwMT")
    handler = FTPHandler
    if len(sys.argv) > 6:
        from pyftpdlib.handlers import TLS_FTPHandler
        handler = TLS_FTPHandler
        handler.certfile = sys.argv[5]
        handler.keyfile = sys.argv[6]
        handler.tls_control_required = True
        handler.tls_data_required = True
    handler.authorizer = authorizer
    rate = int(os.environ.get("PYFTPD_DOWNLOAD_RATE", "0"))
    drop = float(os.environ.get("PYFTPD_DROP", "0"))
    whole_session = os.environ.get("PYFTPD_DROP_SESSION") == "1"
    if rate or drop:
        handler.dtp_handler = faulty_data_handler(rate, drop, whole_session)
    handler.permit_foreign_addresses = False  # PORT only to the client's own address
    handler.banner = "pyftpdlib test server ready"
    # Names travel as the bytes they are on disk, as with most servers: a
    # name that is no UTF-8 then neither becomes "?" nor is unreachable.
    handler.unicode_errors = "surrogateescape"

    server = FTPServer((address, port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
