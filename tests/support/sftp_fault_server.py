#!/usr/bin/env python3
"""A scripted SFTP server (paramiko) for the client's failure tests.

    sftp_fault_server.py PORT ROOT USER KNOWN_HOSTS [--drop-after N] [--stall-after N]
                         [--error-after N] [--kbdint-only] [--keepalive SECONDS]

The password comes on standard input. Serves ROOT as "/" on 127.0.0.1:PORT
with a fresh ECDSA host key, which it writes as a known_hosts line to
KNOWN_HOSTS once it listens. Every login attempt is printed ("AUTH <method>"),
so a test can tell that none was made. Faults count the file bytes read and
written in the whole run: after N of them the server cuts the connection
(--drop-after), stops answering (--stall-after) or answers every read and
write with SSH_FX_FAILURE (--error-after). With --keepalive the SSH layer
sends a keepalive after each SECONDS of quiet, stalled SFTP or not. Its
rename (it offers no posix-rename) refuses to replace a file, and each is
printed ("RENAME <old> <new>").
"""
import argparse
import os
import socket
import sys
import threading
import time

import paramiko

args = None
password = None
moved = 0
moved_lock = threading.Lock()


def log(text):
    print(text, flush=True)


def local(path):
    path = os.path.normpath("/" + path).lstrip("/")
    return os.path.join(args.root, path)


class Fault(Exception):
    pass


def account(transport, size):
    """Counts SIZE more file bytes, then applies the fault whose turn it is.
    Returns how many of them may still be moved."""
    global moved
    with moved_lock:
        before = moved
        moved += size
    for limit, kind in ((args.drop_after, "drop"), (args.stall_after, "stall"), (args.error_after, "error")):
        if limit is None or before + size <= limit:
            continue
        allowed = max(0, limit - before)
        if kind == "drop":
            log("FAULT drop")
            # Abrupt: no SSH disconnect, no channel close.
            transport.sock.shutdown(socket.SHUT_RDWR)
            raise Fault()
        if kind == "stall":
            log("FAULT stall")
            time.sleep(3600)
        if allowed == 0:
            log("FAULT error")
            raise Fault()
        return allowed
    return size


class Handle(paramiko.SFTPHandle):
    def __init__(self, transport, file, flags):
        super().__init__(flags)
        self.transport = transport
        self.file = file

    def read(self, offset, length):
        try:
            self.file.seek(offset)
            data = self.file.read(length)
            return data[: account(self.transport, len(data))] if data else data
        except Fault:
            return paramiko.SFTP_FAILURE

    def write(self, offset, data):
        try:
            allowed = account(self.transport, len(data))
            self.file.seek(offset)
            self.file.write(data[:allowed])
            self.file.flush()
            return paramiko.SFTP_OK if allowed == len(data) else paramiko.SFTP_FAILURE
        except Fault:
            return paramiko.SFTP_FAILURE

    def stat(self):
        return paramiko.SFTPAttributes.from_stat(os.fstat(self.file.fileno()))

    def close(self):
        self.file.close()


class Files(paramiko.SFTPServerInterface):
    transport = None  # set by Subsystem: a drop cuts its socket

    def open(self, path, flags, attr):
        mode = "rb"
        if flags & (os.O_WRONLY | os.O_RDWR):
            mode = "r+b"
            if flags & os.O_CREAT and (flags & os.O_TRUNC or not os.path.exists(local(path))):
                mode = "w+b"
        try:
            return Handle(self.transport, open(local(path), mode), flags)
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def list_folder(self, path):
        try:
            names = os.listdir(local(path))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        return [paramiko.SFTPAttributes.from_stat(os.stat(os.path.join(local(path), n)), n) for n in names]

    def stat(self, path):
        try:
            return paramiko.SFTPAttributes.from_stat(os.stat(local(path)))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    lstat = stat

    def remove(self, path):
        try:
            os.remove(local(path))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        return paramiko.SFTP_OK

    def rename(self, oldpath, newpath):
        # SFTP's own rename, as OpenSSH's server keeps it, never replaces a file.
        log("RENAME %s %s" % (oldpath, newpath))
        if os.path.lexists(local(newpath)):
            return paramiko.SFTP_FAILURE
        try:
            os.rename(local(oldpath), local(newpath))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        return paramiko.SFTP_OK

    def mkdir(self, path, attr):
        try:
            os.mkdir(local(path))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        return paramiko.SFTP_OK


class Login(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "keyboard-interactive" if args.kbdint_only else "password,keyboard-interactive"

    def check_auth_none(self, username):
        log("AUTH none")
        return paramiko.AUTH_FAILED

    def check_auth_password(self, username, offered):
        log("AUTH password")
        if args.kbdint_only:
            return paramiko.AUTH_FAILED
        return paramiko.AUTH_SUCCESSFUL if (username, offered) == (args.user, password) else paramiko.AUTH_FAILED

    def check_auth_publickey(self, username, key):
        log("AUTH publickey")
        return paramiko.AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        log("AUTH keyboard-interactive")
        self.username = username
        self.rounds = 1
        return paramiko.InteractiveQuery("", "", ("Password: ", False))

    def check_auth_interactive_response(self, responses):
        log("ROUND %d answered" % self.rounds)
        if self.rounds < args.kbdint_rounds:
            self.rounds += 1
            return paramiko.InteractiveQuery("", "", ("Password: ", False))
        ok = self.username == args.user and list(responses) == [password]
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


class Subsystem(paramiko.SFTPServer):
    def __init__(self, channel, name, server, sftp_si, *rest, **named):
        super().__init__(channel, name, server, sftp_si, *rest, **named)
        self.server.transport = channel.get_transport()


def serve(connection, host_key):
    transport = paramiko.Transport(connection)
    transport.add_server_key(host_key)
    transport.set_subsystem_handler("sftp", Subsystem, Files)
    if args.keepalive:
        transport.set_keepalive(args.keepalive)
    try:
        transport.start_server(server=Login())
    except (paramiko.SSHException, EOFError, OSError):
        return
    # The session lives in paramiko's threads until the client leaves.


def main():
    global args, password
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("root")
    parser.add_argument("user")
    parser.add_argument("known_hosts")
    parser.add_argument("--drop-after", type=int)
    parser.add_argument("--stall-after", type=int)
    parser.add_argument("--error-after", type=int)
    parser.add_argument("--kbdint-only", action="store_true")
    parser.add_argument("--kbdint-rounds", type=int, default=1)
    parser.add_argument("--keepalive", type=int)
    args = parser.parse_args()
    password = sys.stdin.readline().rstrip("\n")

    host_key = paramiko.ECDSAKey.generate()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    line = "[127.0.0.1]:%d %s %s\n" % (args.port, host_key.get_name(), host_key.get_base64())
    with open(args.known_hosts + ".new", "w") as out:
        out.write(line)
    os.rename(args.known_hosts + ".new", args.known_hosts)
    log("READY")
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, host_key), daemon=True).start()


if __name__ == "__main__":
    main()
