"""STUN Binding responder of the test gate (UDP, normally port 9444).

Answers every Binding request with a Binding success response that carries the
request's transaction id and the sender's address as XOR-MAPPED-ADDRESS, the way
a real STUN service does. A classic request (RFC 3489: no magic cookie, a
16-byte transaction id), as ICE agents still send for discovery, gets the
classic answer public servers give: the whole 16-byte id back and the address
as MAPPED-ADDRESS. A few scripted modes let tests see the client's failure
handling against a live server:

  normal   XOR-MAPPED-ADDRESS (default)
  mapped   plain MAPPED-ADDRESS
  error    a Binding error response (0x0111)
  silent   no answer at all

--stun-nat-host HOST reports HOST in place of the sender's address (the port
stays), as a server sees a client behind a NAT; on loopback this is the only
way a client's reflexive address can differ from its local one.

Run alone: /usr/bin/python3 stun.py --host 127.0.0.1 --port 9444 [--mode normal]
"""
import argparse
import asyncio
import ipaddress
import struct
import sys

MAGIC = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
BINDING_ERROR = 0x0111
ATTR_MAPPED = 0x0001
ATTR_XOR_MAPPED = 0x0020
MODES = ("normal", "mapped", "error", "silent")


def _attr(atype, value):
    pad = (-len(value)) % 4
    return struct.pack("!HH", atype, len(value)) + value + b"\0" * pad


def build_response(request, addr, mode="normal"):
    """The answer to one datagram, or None when it is no Binding request."""
    if len(request) < 20:
        return None
    mtype, length, cookie = struct.unpack("!HHI", request[:8])
    if mtype != BINDING_REQUEST or length % 4 or 20 + length > len(request):
        return None
    classic = cookie != MAGIC
    # Classic: the 16 bytes after the length are the id, echoed in place.
    tid = request[4:20] if classic else request[8:20]
    host, port = addr[0], addr[1]
    ip = ipaddress.ip_address(host)
    if ip.version != 4:
        return None  # the client handles IPv4 only; nothing sensible to say
    ip_int = int(ip)
    if mode == "error":
        body = _attr(0x0009, struct.pack("!HBB", 0, 4, 0) + b"Bad Request")
        mtype = BINDING_ERROR
    elif mode == "mapped" or classic:
        body = _attr(ATTR_MAPPED, struct.pack("!BBHI", 0, 1, port, ip_int))
        mtype = BINDING_SUCCESS
    else:
        body = _attr(ATTR_XOR_MAPPED, struct.pack("!BBHI", 0, 1, port ^ (MAGIC >> 16), ip_int ^ MAGIC))
        mtype = BINDING_SUCCESS
    if classic:
        return struct.pack("!HH", mtype, len(body)) + tid + body
    return struct.pack("!HHI", mtype, len(body), MAGIC) + tid + body


class StunResponder(asyncio.DatagramProtocol):
    def __init__(self, mode="normal", log=None, nat_host=None):
        if mode not in MODES:
            raise ValueError("unknown STUN mode " + mode)
        self.mode = mode
        self.nat_host = nat_host
        self.log = log
        self.transport = None
        self.requests = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if self.log is not None:
            self.log.write("stun", **{"from": "%s:%d" % addr[:2]})
        if self.mode == "silent":
            self.requests += 1
            return
        seen = (self.nat_host, addr[1]) if self.nat_host else addr
        reply = build_response(data, seen, self.mode)
        if reply is not None:
            self.requests += 1
            self.transport.sendto(reply, addr)

    def error_received(self, exc):
        pass  # ICMP feedback from a vanished client: nothing to do


async def start_stun(host="127.0.0.1", port=9444, mode="normal", log=None, nat_host=None):
    """Starts the responder on the running loop; gives (transport, protocol)."""
    loop = asyncio.get_running_loop()
    return await loop.create_datagram_endpoint(lambda: StunResponder(mode, log, nat_host), local_addr=(host, port))


# ---- service hook for gate.py ----

def add_arguments(parser):
    parser.add_argument("--stun-port", default="off",
                        help="UDP port of the stun service (9444 for the real layout, 0: a free port, "
                             "off: not started)")
    parser.add_argument("--stun-mode", default="normal", choices=MODES,
                        help="how the STUN responder answers (see stun.py)")
    parser.add_argument("--stun-nat-host", default=None,
                        help="address reported to every client in place of its own (see stun.py)")


async def start(args, ctx):
    if args.stun_port == "off":
        return {}
    transport, protocol = await start_stun(ctx.host, int(args.stun_port), args.stun_mode, ctx.log,
                                           args.stun_nat_host)
    ctx.state["stun"] = protocol
    return {"stun_port": transport.get_extra_info("sockname")[1]}


async def _main(args):
    transport, _ = await start_stun(args.host, args.port, args.mode)
    print("stun ready %s:%d" % transport.get_extra_info("sockname")[:2], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=9444)
    p.add_argument("--mode", default="normal", choices=MODES)
    try:
        asyncio.run(_main(p.parse_args()))
    except KeyboardInterrupt:
        sys.exit(0)
