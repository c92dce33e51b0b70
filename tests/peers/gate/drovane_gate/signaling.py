"""The test gate's websocket service (wss, TLS from certs.py).

Behaviour comes from the JSON script given with --script:

{
  "on_connect": [ACTION, ...],      run once a connection is open
  "rules": [                        for every text message from the client the
    {"match": {"type": "lookup_key_gate", "key": "123456"},   first rule whose
     "actions": [ACTION, ...],      "match" keys all equal the message's top-level
     "times": 1},                   values runs ("times": how often it may match,
    ...                             default unlimited); no rule: the gate is silent
  ],
  "connections": {"2": {"on_connect": [...], "rules": [...]}},
                                    optional overrides for connection number N
  "handshake_delay": 2.5            seconds the gate takes to answer each
                                    websocket opening handshake (a slow gate)
  "devices": {"user_id": 7}         optional: the unattended-device registry of
                                    devices.py (device_register, connect_device
                                    relayed as device_launch, target_ready as
                                    device_ready)
  "rendezvous": {"psk": "64 hex digits or absent for a random one",
                 "resume": "text"}  when present, a `join` that no rule matched
                                    waits for a second `join` of the same key on
                                    another connection; then each side gets
                                    {"type": "peer", "candidates": <the other's>,
                                     "psk": <shared>, "resume": <resume>}
}

ACTION is one of
  {"send": {...}}               the object as a JSON text frame
  {"send_raw": "text"}          a text frame exactly as given ("repeat": N sends
                                it N times)
  {"send_binary_hex": "0a0b"}   a binary frame
  {"ping": "payload"}           a ping frame (pongs show up in the event log);
                                with "await_pong": true the next action waits
                                for the answering pong and starts at once after it
  {"pong": "payload"}           an unsolicited pong frame
  {"sleep": 0.5}                wait that many seconds
  {"close": {"code": 1000, "reason": "bye"}}   closing handshake
  {"close_frame": {"code": 1000, "reason": "bye"}}   a close frame alone: the
                                gate then reads nothing more and keeps the TCP
                                connection open (a gate that says goodbye and
                                hangs), so the client never sees the stream end
  {"drop": true}                abort the TCP connection, no close frame
  {"wait_file": "path"}         wait until the file exists (a test's go-ahead;
                                looked for every 20 ms); logs "file_seen"
  {"freeze": true}              stop reading from the client for good: its
                                messages and pings go unanswered while the
                                connection stays open (a hung gate)
  {"flood_pings": true}         stop reading as "freeze" does, then send pings
                                (125-byte payloads, each distinct) as fast as
                                the connection takes them, until it ends; the
                                answering pongs pile up unread, so the client's
                                writes stall. Logs "flooding", then "flood_stalled"
                                once a ping has waited a second to be written,
                                and "reads_stopped" {at} each time the client
                                has taken no byte for two seconds after taking
                                some: "at" is when it last took some (TCP_INFO
                                bytes_acked), on the clock of "t".
  {"ping_burst": N}             N pings (125-byte payloads, each distinct) in one
                                write, then wait until N pongs have come back:
                                they are counted, not logged one by one. Logs
                                "burst_answered" {pongs}; later pongs are logged
                                as usual.
Inside "send", the text "$key" anywhere in a string value is replaced by the
"key" of the message that triggered the rule.

Options: --port (0: a free port; the READY line gives it as "ws_port").
"""
import asyncio
import json
import os
import socket
import struct
import time

import websockets
from websockets.frames import Opcode

from drovane_gate import devices
from websockets.legacy.server import WebSocketServerProtocol


# Offset of tcpi_bytes_acked in Linux's struct tcp_info: the bytes of ours
# the client's kernel has taken, which stops growing once the client stops
# reading and its window closes.
_TCPI_BYTES_ACKED = 120


def add_arguments(parser):
    parser.add_argument("--port", type=int, default=9443, help="websocket port (0: any free port)")


def _substitute(value, key):
    if isinstance(value, str):
        return value.replace("$key", key) if key is not None else value
    if isinstance(value, list):
        return [_substitute(v, key) for v in value]
    if isinstance(value, dict):
        return {k: _substitute(v, key) for k, v in value.items()}
    return value


class Rendezvous:
    """Pairs two `join`s of one key, as the real gate pairs target and agent."""

    def __init__(self, config):
        self.psk = config.get("psk")
        self.resume = config.get("resume", "")
        self.waiting = {}  # key -> (GateConnection, candidates)

    async def join(self, conn, msg):
        key = msg.get("key")
        cands = msg.get("candidates")
        other = self.waiting.get(key)
        if other is None or other[0] is conn or other[0].ended:
            self.waiting[key] = (conn, cands)
            return
        del self.waiting[key]
        psk = self.psk or os.urandom(32).hex()
        conn.ctx.log.write("paired", key=key, conns=[other[0].number, conn.number])
        await other[0].send_json({"type": "peer", "candidates": cands, "psk": psk, "resume": self.resume})
        await conn.send_json({"type": "peer", "candidates": other[1], "psk": psk, "resume": self.resume})

    def forget(self, conn):
        for key in [k for k, v in self.waiting.items() if v[0] is conn]:
            del self.waiting[key]


class GateConnection:
    def __init__(self, ctx, ws, number, script, rendezvous):
        self.ctx = ctx
        self.ws = ws
        self.number = number
        self.rendezvous = rendezvous
        override = script.get("connections", {}).get(str(number), {})
        self.on_connect = override.get("on_connect", script.get("on_connect", []))
        self.rules = [dict(r) for r in override.get("rules", script.get("rules", []))]
        self.ended = False

    async def send_json(self, obj):
        text = json.dumps(obj, ensure_ascii=False)
        await self.ws.send(text)
        self.ctx.log.write("sent", conn=self.number, text=text)

    async def run_actions(self, actions, key=None):
        for action in actions:
            if "send" in action:
                await self.send_json(_substitute(action["send"], key))
            elif "send_raw" in action:
                for _ in range(int(action.get("repeat", 1))):
                    await self.ws.send(action["send_raw"])
                    self.ctx.log.write("sent", conn=self.number, text=action["send_raw"][:200])
            elif "send_binary_hex" in action:
                await self.ws.send(bytes.fromhex(action["send_binary_hex"]))
            elif "ping" in action:
                data = action["ping"].encode()
                waiter = await self.ws.ping(data)
                self.ctx.log.write("sent_ping", conn=self.number, hex=data.hex())
                if action.get("await_pong"):
                    await waiter
                    self.ctx.log.write("got_pong", conn=self.number, hex=data.hex())
                else:
                    # A connection that ends first fails the waiter; nobody waits on it.
                    waiter.add_done_callback(lambda f: f.cancelled() or f.exception())
            elif "pong" in action:
                await self.ws.pong(action["pong"].encode())
            elif "sleep" in action:
                await asyncio.sleep(float(action["sleep"]))
            elif "close" in action:
                c = action["close"] or {}
                await self.ws.close(code=c.get("code", 1000), reason=c.get("reason", ""))
            elif "close_frame" in action:
                c = action["close_frame"] or {}
                payload = struct.pack("!H", c.get("code", 1000)) + c.get("reason", "").encode()[:123]
                self.ws.transport.pause_reading()
                # Server frames are not masked: FIN + close, then the length.
                self.ws.transport.write(b"\x88" + bytes([len(payload)]) + payload)
                self.ctx.log.write("close_frame_sent", conn=self.number)
            elif "drop" in action:
                self.ws.transport.abort()
            elif "wait_file" in action:
                while not os.path.exists(action["wait_file"]):
                    await asyncio.sleep(0.02)
                self.ctx.log.write("file_seen", conn=self.number)
            elif "freeze" in action:
                self.ws.transport.pause_reading()
                self.ctx.log.write("frozen", conn=self.number)
            elif "flood_pings" in action:
                await self.flood_pings()
            elif "ping_burst" in action:
                await self.ping_burst(int(action["ping_burst"]))

    async def watch_client_reads(self):
        sock = self.ws.transport.get_extra_info("socket")
        last_acked = -1
        last_progress = time.clock_gettime(time.CLOCK_MONOTONIC)
        reported = False
        while not self.ended:
            try:
                info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 160)
            except OSError:
                return
            acked = struct.unpack_from("Q", info, _TCPI_BYTES_ACKED)[0]
            now = time.clock_gettime(time.CLOCK_MONOTONIC)
            if acked != last_acked:
                last_acked = acked
                last_progress = now
                reported = False
            elif now - last_progress > 2.0 and not reported:
                # A busy machine can hold either side up for that long, and
                # the client may go on taking bytes afterwards: every such
                # stop is logged, the last one is the stop for good.
                reported = True
                self.ctx.log.write("reads_stopped", conn=self.number, at=last_progress)
            await asyncio.sleep(0.02)

    async def flood_pings(self):
        self.ws.transport.pause_reading()
        self.ctx.log.write("flooding", conn=self.number)
        watcher = asyncio.ensure_future(self.watch_client_reads())
        watcher.add_done_callback(lambda f: f.cancelled() or f.exception())
        stalled = False
        n = 0
        while True:
            # Distinct payloads: the library refuses a second ping whose pong
            # is still awaited with the same data.
            sending = asyncio.ensure_future(self.ws.ping(b"%0125d" % n))
            n += 1
            done, _ = await asyncio.wait({sending}, timeout=1.0)
            if not done and not stalled:
                stalled = True
                self.ctx.log.write("flood_stalled", conn=self.number, pings=n)
            waiter = await sending
            # Unanswered for good: nobody waits on it.
            waiter.add_done_callback(lambda f: f.cancelled() or f.exception())

    async def ping_burst(self, count):
        done = asyncio.get_running_loop().create_future()
        burst = {"want": count, "pongs": 0, "done": done}
        self.ws.burst = burst
        # Server frames are not masked: FIN + ping, then the length (125).
        self.ws.transport.write(b"".join(b"\x89\x7d" + b"%0125d" % n for n in range(count)))
        await done
        self.ws.burst = None
        self.ctx.log.write("burst_answered", conn=self.number, pongs=burst["pongs"])

    def match(self, msg):
        for rule in self.rules:
            if rule.get("times") == 0:
                continue
            want = rule.get("match", {})
            if all(msg.get(k) == v for k, v in want.items()):
                if "times" in rule:
                    rule["times"] -= 1
                return rule
        return None

    async def on_text(self, text):
        self.ctx.log.write("recv", conn=self.number, text=text)
        try:
            msg = json.loads(text)
        except ValueError:
            return
        if not isinstance(msg, dict):
            return
        rule = self.match(msg)
        if rule is not None:
            key = msg.get("key") if isinstance(msg.get("key"), str) else None
            await self.run_actions(rule.get("actions", []), key)
        elif msg.get("type") == "join" and self.rendezvous is not None:
            await self.rendezvous.join(self, msg)
        else:
            # Services of other modules (ctx.state["message_handlers"]) take
            # what no rule took; the first that returns True has it.
            for handler in self.ctx.state.get("message_handlers", []):
                if await handler(self, msg):
                    break

    async def serve(self):
        self.ctx.log.write("open", conn=self.number)
        try:
            await self.run_actions(self.on_connect)
            async for message in self.ws:
                if isinstance(message, str):
                    await self.on_text(message)
                else:
                    self.ctx.log.write("recv_binary", conn=self.number, hex=message.hex())
        except websockets.ConnectionClosed:
            pass
        finally:
            self.ended = True
            if self.rendezvous is not None:
                self.rendezvous.forget(self)
            for forget in self.ctx.state.get("close_handlers", []):
                forget(self)
            await self.ws.wait_closed()
            self.ctx.log.write("closed", conn=self.number, code=self.ws.close_code, reason=self.ws.close_reason)


def _protocol_class(ctx, counter):
    class LoggingProtocol(WebSocketServerProtocol):
        """Numbers connections and logs what the client sends below the message level."""

        async def process_request(self, path, request_headers):
            counter[0] += 1
            self.gate_number = counter[0]
            ctx.log.write("handshake", conn=self.gate_number, path=path,
                          headers=[[k, v] for k, v in request_headers.raw_items()])
            delay = ctx.script.get("handshake_delay")
            if delay:
                await asyncio.sleep(float(delay))
            return None

        async def read_frame(self, max_size):
            frame = await super().read_frame(max_size)
            number = getattr(self, "gate_number", 0)
            burst = getattr(self, "burst", None)
            if burst is not None and frame.opcode == Opcode.PONG:
                burst["pongs"] += 1
                if burst["pongs"] >= burst["want"] and not burst["done"].done():
                    burst["done"].set_result(None)
            elif frame.opcode == Opcode.PONG:
                ctx.log.write("pong", conn=number, hex=frame.data.hex())
            elif frame.opcode == Opcode.PING:
                ctx.log.write("ping", conn=number, hex=frame.data.hex())
            return frame

    return LoggingProtocol


async def start(args, ctx):
    script = ctx.script
    rendezvous = Rendezvous(script["rendezvous"]) if "rendezvous" in script else None
    if "devices" in script:
        devices.install(ctx, script["devices"])
    counter = [0]

    async def handler(ws, path=None):
        await GateConnection(ctx, ws, ws.gate_number, script, rendezvous).serve()

    server = await websockets.serve(
        handler, args.host, args.port, ssl=ctx.ssl,
        create_protocol=_protocol_class(ctx, counter),
        ping_interval=None,  # pings only when a script asks: tests count pongs
        max_size=4 * 1024 * 1024,
        server_header=None,
    )
    port = server.sockets[0].getsockname()[1]
    ctx.state["signaling"] = server
    return {"ws_port": port}
