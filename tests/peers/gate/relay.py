"""Relay of the test gate (UDP, normally port 9445).

Every datagram starts with a 6-byte session header (the first six bytes of the
key). The relay remembers up to two senders per header and passes each datagram
that carries more than the header, unchanged and header included, to the other
sender of the same header. A bare 6-byte datagram only registers its sender.

Scripting for tests:
  --drop-from-first N   drop the first N forwarded datagrams (lost handshakes)

Run alone: /usr/bin/python3 relay.py --host 127.0.0.1 --port 9445
"""
import argparse
import asyncio
import sys

HEADER_LEN = 6


class Relay(asyncio.DatagramProtocol):
    def __init__(self, drop_first=0):
        self.transport = None
        self.sessions = {}  # header -> [addr, ...] (at most two)
        self.forwarded = 0
        self.dropped = 0
        self.drop_first = drop_first

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if len(data) < HEADER_LEN:
            return
        header = data[:HEADER_LEN]
        sides = self.sessions.setdefault(header, [])
        if addr not in sides:
            if len(sides) >= 2:
                return  # a third party cannot join a paired session
            sides.append(addr)
        if len(data) == HEADER_LEN:
            return
        for other in sides:
            if other == addr:
                continue
            if self.dropped < self.drop_first:
                self.dropped += 1
                continue
            self.forwarded += 1
            self.transport.sendto(data, other)

    def error_received(self, exc):
        pass


async def start_relay(host="127.0.0.1", port=9445, drop_first=0):
    """Starts the relay on the running loop; gives (transport, protocol)."""
    loop = asyncio.get_running_loop()
    return await loop.create_datagram_endpoint(lambda: Relay(drop_first), local_addr=(host, port))


# ---- service hook for gate.py ----

def add_arguments(parser):
    parser.add_argument("--relay-port", default="off",
                        help="UDP port of the relay service (9445 for the real layout, 0: a free port, "
                             "off: not started)")
    parser.add_argument("--relay-drop-first", type=int, default=0,
                        help="the relay drops this many datagrams before forwarding any")


async def start(args, ctx):
    if args.relay_port == "off":
        return {}
    transport, protocol = await start_relay(ctx.host, int(args.relay_port), args.relay_drop_first)
    ctx.state["relay"] = protocol
    return {"relay_port": transport.get_extra_info("sockname")[1]}


async def _main(args):
    transport, _ = await start_relay(args.host, args.port, args.drop_from_first)
    print("relay ready %s:%d" % transport.get_extra_info("sockname")[:2], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=9445)
    p.add_argument("--drop-from-first", type=int, default=0)
    try:
        asyncio.run(_main(p.parse_args()))
    except KeyboardInterrupt:
        sys.exit(0)
