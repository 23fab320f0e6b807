#!/usr/bin/python3
"""A TLS server on 127.0.0.1 for one connection that ends its stream well or
badly, for tests of the client's read path.

Usage: tls_peer.py CERT KEY MODE [GROUP [CIPHERS]]; prints the port on the first line, and at
the client's hello "sni NAME" with the server name it sent ("sni -": none).
After the handshake it sends PAYLOAD_SIZE bytes (byte i is i % 251), then:
  notify    close_notify, then close
  cut       close without close_notify
  truncate  half of one more record, then close
  garbage   a record that cannot be decrypted, then wait until the client closes
  pause     one more record (PAUSED_TAIL) in two halves half a second apart,
            then close_notify and close
In the mode sink it sends nothing and takes what the client sends until its
close_notify, then prints "received COUNT SHA256" and closes.
With GROUP (an OpenSSL curve name) the key exchange takes that group alone,
as vsftpd does with P-256 ("-": the default groups). With CIPHERS (an OpenSSL
cipher list) the server speaks TLS 1.2 at most, with those suites alone.
The handshake runs over memory buffers so that the
peer controls every byte that reaches the socket.
"""
import hashlib
import socket
import ssl
import sys
import time

PAYLOAD_SIZE = 300000
PAUSED_TAIL = b"a record that arrives in two halves"


def main():
    cert, key, mode = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if len(sys.argv) > 4 and sys.argv[4] != "-":
        context.set_ecdh_curve(sys.argv[4])
    if len(sys.argv) > 5:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers(sys.argv[5])
    context.sni_callback = lambda _tls, name, _context: print("sni", name or "-", flush=True)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    print(listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    connection.settimeout(20)

    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)

    def flush():
        data = outgoing.read()
        if data:
            connection.sendall(data)

    while True:
        try:
            tls.do_handshake()
            flush()
            break
        except ssl.SSLWantReadError:
            flush()
            data = connection.recv(65536)
            if not data:
                return 1
            incoming.write(data)
        except ssl.SSLError as refused:
            flush()  # the alert
            print("refused", refused.reason, flush=True)
            return 1

    if mode == "sink":
        return sink(connection, incoming, tls)
    tls.write(bytes(i % 251 for i in range(PAYLOAD_SIZE)))
    flush()
    if mode == "notify":
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        flush()
    elif mode == "truncate":
        tls.write(b"an end that never arrives whole")
        record = outgoing.read()
        connection.sendall(record[: len(record) // 2])
    elif mode == "pause":
        tls.write(PAUSED_TAIL)
        record = outgoing.read()
        connection.sendall(record[: len(record) // 2])
        time.sleep(0.5)
        connection.sendall(record[len(record) // 2 :])
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        flush()
    elif mode == "garbage":
        connection.sendall(b"\x17\x03\x03\x00\x20" + b"\x5a" * 32)
        try:
            while connection.recv(65536):
                pass
        except OSError:
            pass
    connection.close()
    return 0


def sink(connection, incoming, tls):
    digest, count = hashlib.sha256(), 0
    while True:
        try:
            data = tls.read(65536)
            if not data:  # the client's close_notify
                break
            digest.update(data)
            count += len(data)
            continue
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLZeroReturnError:
            break
        data = connection.recv(65536)
        if not data:
            break
        incoming.write(data)
    print("received", count, digest.hexdigest(), flush=True)
    connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
