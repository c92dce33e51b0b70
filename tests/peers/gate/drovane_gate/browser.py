"""Browser-agent signalling of the test gate (the WebRTC road).

On with --browser-signalling. The gate relays between the target app and the
agent's browser page, which speak the gate's JSON vocabulary:

  target  -> gate  {"type": "webrtc_join", "key": K}        the target waits on K
  browser -> gate  {"type": "webrtc_offer", "key": K, "sdp": S}
                   -> target {"type": "webrtc_offer", "sdp": S}
  browser -> gate  {"type": "webrtc_ice", "key": K, "candidate": C}
                   -> target {"type": "webrtc_ice", "candidate": C}
  target  -> gate  {"type": "webrtc_answer", "key": K, "sdp": S}
                   -> the browser that last offered on K: {"type": "webrtc_answer", "sdp": S}
  target  -> gate  {"type": "session_heartbeat", "key": K}   logged, not answered

What the browser sends before the target has joined waits for the join (at
most 64 messages per key). A script rule that matches a message still comes
first (signaling.py), so tests can answer a join with an error.
Events: relayed {key, to, type}.
"""

MAX_PENDING = 64


def add_arguments(parser):
    parser.add_argument("--browser-signalling", action="store_true",
                        help="relay webrtc_* messages between a target and a browser agent")


class BrowserRelay:
    def __init__(self, ctx):
        self.ctx = ctx
        self.targets = {}   # key -> connection that sent webrtc_join
        self.browsers = {}  # key -> connection that offered last
        self.pending = {}   # key -> messages for a target not yet joined

    async def _to_target(self, key, msg):
        conn = self.targets.get(key)
        if conn is None or conn.ended:
            queue = self.pending.setdefault(key, [])
            if len(queue) < MAX_PENDING:
                queue.append(msg)
            return
        await conn.send_json(msg)
        self.ctx.log.write("relayed", key=key, to="target", type=msg["type"])

    async def on_message(self, conn, msg):
        kind = msg.get("type")
        key = msg.get("key")
        if not isinstance(key, str):
            return False
        if kind == "webrtc_join":
            self.targets[key] = conn
            for queued in self.pending.pop(key, []):
                await self._to_target(key, queued)
            return True
        if kind == "webrtc_offer" and isinstance(msg.get("sdp"), str):
            self.browsers[key] = conn
            await self._to_target(key, {"type": "webrtc_offer", "sdp": msg["sdp"]})
            return True
        if kind == "webrtc_ice" and isinstance(msg.get("candidate"), str):
            await self._to_target(key, {"type": "webrtc_ice", "candidate": msg["candidate"]})
            return True
        if kind == "webrtc_answer" and isinstance(msg.get("sdp"), str):
            browser = self.browsers.get(key)
            if browser is not None and not browser.ended:
                await browser.send_json({"type": "webrtc_answer", "sdp": msg["sdp"]})
                self.ctx.log.write("relayed", key=key, to="browser", type="webrtc_answer")
            return True
        return kind == "session_heartbeat"

    def forget(self, conn):
        for table in (self.targets, self.browsers):
            for key in [k for k, c in table.items() if c is conn]:
                del table[key]


async def start(args, ctx):
    if not getattr(args, "browser_signalling", False):
        return {}
    relay = BrowserRelay(ctx)
    ctx.state.setdefault("message_handlers", []).append(relay.on_message)
    ctx.state.setdefault("close_handlers", []).append(relay.forget)
    return {"browser_signalling": True}
