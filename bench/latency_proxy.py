#!/usr/bin/env python3
"""A link with latency, in user space: forwards TCP ports of LISTEN to the same
ports of TARGET (both loopback addresses) with a fixed one-way delay in each
direction, for benchmarks against an FTP server whose control port and passive
range it forwards (the server announcing LISTEN as its passive address).

    latency_proxy.py --listen 127.0.0.2 --target 127.0.0.1 --delay-ms 10 \
        --ports 2121,30000-30031

What it models, per connection and direction:
- every chunk read is written out DELAY later, in order (a queue of
  (due time, bytes)); the end of the stream (FIN) travels the same way;
- at most WINDOW bytes are in flight, and a chunk's bytes count until its
  acknowledgement would have come back (another DELAY): a TCP receive window,
  so one stream moves at most WINDOW per round trip;
- a new connection costs the handshake's round trip before the first byte is
  read from the client, and the server sees it after SYN, SYN-ACK and ACK.
It prints "ready" once it listens, and ends by itself after --lifetime seconds
or when its parent goes away; on SIGUSR1 it prints its CPU seconds so far.
Only loopback addresses are accepted.
"""
import argparse
import asyncio
import collections
import ipaddress
import os
import resource
import signal
import sys


class Pipe:
    """One direction of a connection: bytes from src go to dst after delay."""

    def __init__(self, loop, delay, window, src_transport):
        self.loop = loop
        self.delay = delay
        self.window = window
        self.src = src_transport
        self.dst = None
        self.queue = collections.deque()
        self.in_flight = 0
        self.reading_paused = False
        self.writing_paused = False
        self.timer = None
        self.on_done = None
        self.done = False

    def attach(self, dst_transport):
        self.dst = dst_transport
        self.flush()

    def feed(self, data):
        self.queue.append((self.loop.time() + self.delay, data))
        if data is None:
            self.flush()
            return
        self.in_flight += len(data)
        if self.in_flight >= self.window and not self.reading_paused:
            self.reading_paused = True
            self.src.pause_reading()
        if len(self.queue) == 1:
            self.flush()

    def flush(self):
        self.timer = None
        if self.dst is None or self.writing_paused or self.done:
            return
        now = self.loop.time()
        while self.queue and self.queue[0][0] <= now:
            _, data = self.queue.popleft()
            if data is None:
                if self.dst.can_write_eof():
                    self.dst.write_eof()
                self.done = True
                if self.on_done:
                    self.on_done()
                return
            self.dst.write(data)
            if self.delay > 0:
                self.loop.call_later(self.delay, self.release, len(data))
            else:
                self.release(len(data))
            if self.writing_paused:
                return
        if self.queue:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)

    def release(self, count):
        self.in_flight -= count
        if self.reading_paused and self.in_flight < self.window and not self.src.is_closing():
            self.reading_paused = False
            self.src.resume_reading()

    def pause_writing(self):
        self.writing_paused = True

    def resume_writing(self):
        self.writing_paused = False
        if self.timer is None:
            self.flush()

    def cancel(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.done = True


class Side(asyncio.Protocol):
    """One socket of a forwarded connection: what it reads goes into
    `inbound`, and `outbound` writes to it."""

    def __init__(self, connection):
        self.connection = connection
        self.transport = None
        self.inbound = None
        self.outbound = None

    def connection_made(self, transport):
        self.transport = transport
        transport.set_write_buffer_limits(high=1 << 20)
        self.connection.made(self)

    def data_received(self, data):
        self.inbound.feed(data)

    def eof_received(self):
        self.inbound.feed(None)
        return True  # half-closed: the other direction goes on to its own end

    def pause_writing(self):
        if self.outbound:
            self.outbound.pause_writing()

    def resume_writing(self):
        if self.outbound:
            self.outbound.resume_writing()

    def connection_lost(self, exc):
        self.connection.lost(self)


class Connection:
    """A client's connection to LISTEN:port and the proxy's to TARGET:port."""

    open_count = 0

    def __init__(self, proxy, port):
        self.proxy = proxy
        self.port = port
        self.client = Side(self)
        self.server = None
        self.closed = False
        Connection.open_count += 1

    def made(self, side):
        loop = self.proxy.loop
        side.inbound = Pipe(loop, self.proxy.delay, self.proxy.window, side.transport)
        side.inbound.on_done = self.maybe_close
        if side is self.client:
            # Nothing is read before the handshake's round trip is over.
            side.transport.pause_reading()
            if Connection.open_count > self.proxy.max_connections:
                self.close()
            else:
                loop.create_task(self.open())
        else:
            self.client.outbound = side.inbound
            side.outbound = self.client.inbound
            side.inbound.attach(self.client.transport)
            self.client.inbound.attach(side.transport)

    async def open(self):
        proxy = self.proxy
        # SYN and SYN-ACK: the client's first bytes leave a round trip later.
        await asyncio.sleep(2 * proxy.delay)
        if self.closed:
            return
        self.client.transport.resume_reading()
        # The ACK: the server takes the connection one more delay later.
        await asyncio.sleep(proxy.delay)
        if self.closed:
            return
        self.server = Side(self)
        try:
            await proxy.loop.create_connection(lambda: self.server, proxy.target, self.port)
        except OSError:
            self.close()

    def maybe_close(self):
        if self.client.inbound.done and self.server is not None and self.server.inbound is not None \
                and self.server.inbound.done:
            self.close()

    def lost(self, side):
        # A reset on one side: what it had sent still reaches the other side,
        # then the end; nothing more can reach it.
        if self.closed:
            return
        other = self.server if side is self.client else self.client
        if other is None or other.inbound is None or other.transport is None:
            self.close()
            return
        other.inbound.cancel()
        if side.inbound.done:
            self.close()
        elif not side.inbound.queue or side.inbound.queue[-1][1] is not None:
            side.inbound.feed(None)

    def close(self):
        if self.closed:
            return
        self.closed = True
        Connection.open_count -= 1
        for side in (self.client, self.server):
            if side is None:
                continue
            if side.inbound is not None:
                side.inbound.cancel()
            if side.transport is not None:
                side.transport.close()


class Proxy:
    def __init__(self, loop, args):
        self.loop = loop
        self.delay = args.delay_ms / 1000
        self.window = args.window_kb * 1024
        self.target = args.target
        self.max_connections = args.max_connections

    def accept(self, port):
        return lambda: Connection(self, port).client


def loopback(text):
    address = ipaddress.ip_address(text)
    if not address.is_loopback:
        raise argparse.ArgumentTypeError(f"{text} is not a loopback address")
    return text


def ports(text):
    result = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        result.extend(range(int(low), int(high or low) + 1))
    return result


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def main(args):
    loop = asyncio.get_running_loop()
    proxy = Proxy(loop, args)
    servers = [await loop.create_server(proxy.accept(port), args.listen, port, reuse_address=True)
               for port in args.ports]
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
    loop.add_signal_handler(signal.SIGUSR1, lambda: print(f"cpu {cpu_seconds():.3f}", flush=True))
    parent = os.getppid()

    def watch():
        if os.getppid() != parent:
            stop.done() or stop.set_result(None)
        else:
            loop.call_later(1, watch)

    watch()
    loop.call_later(args.lifetime, lambda: stop.done() or stop.set_result(None))
    print("ready", flush=True)
    await stop
    for server in servers:
        server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--listen", type=loopback, default="127.0.0.2")
    parser.add_argument("--target", type=loopback, default="127.0.0.1")
    parser.add_argument("--ports", type=ports, required=True, help="e.g. 2121,30000-30031")
    parser.add_argument("--delay-ms", type=float, default=10.0, help="one-way delay")
    parser.add_argument("--window-kb", type=int, default=16384, help="bytes in flight per direction")
    parser.add_argument("--lifetime", type=float, default=3600, help="seconds before it ends by itself")
    parser.add_argument("--max-connections", type=int, default=256)
    args = parser.parse_args()
    try:
        asyncio.run(main(args))
    except KeyboardInterrupt:
        sys.exit(1)
