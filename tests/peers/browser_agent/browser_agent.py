#!/usr/bin/python3
"""The agent's browser page for end-to-end tests: headless Chromium.

Starts Debian's chromium headless with a private profile, drives one page
through the DevTools protocol and does the gate's side of the browser road
itself (the page's RTCPeerConnection offers, this script carries the offer
and the answer over the gate's websocket). One line on standard output per
event, for the test that runs it:

  offered <n> | answered <n> | connected <n> | channel <n> <label>
  frames <n> <count> <width>x<height>        (getStats: frames decoded, size)
  rtp <n> nack=<a> rtx=<b> pli=<c> keyframes=<d> lost=<e> frames=<f>
                                             (getStats over --stats-s seconds)
  pixel <n> <x> <y> <rrggbb>                 (the video drawn on a canvas)
  message <label> <text> | binary <label> <hex> | sent <label>
  clip-text <length> <fnv1a-32 of its bytes> (while it waits for the image)
  clip-image <w>x<h> <length> <fnv1a-32 of the RGBA bytes, 8 hex digits>
  restart-offered | restart-answered | restart-unanswered <signalling state> | restart-refused <error>
  restart-kept | restart-lost <why>
  closed <n> | done | error <text>

<n> is the connection: 1 for the first, 2 for the replacement.

  browser_agent.py --gate wss://127.0.0.1:9443 --key 123456 --ca CA --profile DIR
      [--stun stun:127.0.0.1:3478] [--chat TEXT] [--send LABEL:HEX]... [--pixel X,Y]... [--frames N]
      [--expect-chat TEXT] [--clip-image] [--restart-ice [--restart-wait-s S]] [--replace] [--close] [--hold-s S] [--end]
      [--loss P [--seed N]] [--no-nack] [--stats-s S]

--frames -1 waits for no video (a target whose capture fails sends none).
--end sends SessionEnd on "control" after the hold. --loss puts a lossy UDP
proxy between the page and the target: the answer's candidates are replaced
by the proxy's, the offer's are left out (the target learns the page's
address from its checks through the proxy). --no-nack leaves NACK feedback
and RTX out of the offer. 
Runs inside the test's own network namespace only. Loopback is all there is,
and Chromium gathers no host candidate on loopback: with --stun (a STUN server
on loopback) it offers the server-reflexive 127.0.0.1 address that the
server reports, which the target reaches.
"""

import argparse
import asyncio
import json
import os
import random
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

PAGE_SCRIPT = r"""
window.A = {
  pcs: {}, msgs: [],
  async offer(n, stun, labels) {
    const pc = new RTCPeerConnection({iceServers: stun ? [{urls: stun}] : []});
    const st = {pc, chans: {}, video: null};
    A.pcs[n] = st;
    for (const label of labels || ['control', 'chat', 'input']) {
      const dc = pc.createDataChannel(label);
      dc.binaryType = 'arraybuffer';
      if (label === 'clip') { dc.onmessage = (e) => A.onClip(dc, e.data); st.chans[label] = dc; continue; }
      dc.onmessage = (e) => {
        if (typeof e.data === 'string') { A.msgs.push({n, label, text: true, data: e.data}); return; }
        const hex = Array.from(new Uint8Array(e.data)).map(b => b.toString(16).padStart(2, '0')).join('');
        A.msgs.push({n, label, text: false, data: hex});
      };
      st.chans[label] = dc;
    }
    pc.addTransceiver('video', {direction: 'recvonly'});
    pc.ontrack = (e) => {
      const v = document.createElement('video');
      v.muted = true; v.autoplay = true; v.playsInline = true;
      v.srcObject = e.streams[0] || new MediaStream([e.track]);
      document.body.appendChild(v);
      v.play().catch(() => {});
      st.video = v;
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((done) => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') done(); });
      setTimeout(done, 15000);
    });
    return pc.localDescription.sdp;
  },
  async answer(n, sdp) { await A.pcs[n].pc.setRemoteDescription({type: 'answer', sdp}); return true; },
  state(n) {
    const st = A.pcs[n];
    const chans = {};
    for (const [k, d] of Object.entries(st.chans)) chans[k] = d.readyState;
    return {pc: st.pc.connectionState, chans};
  },
  async rtp(n) {
    const r = await A.pcs[n].pc.getStats();
    let out = null;
    r.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video')
        out = {nack: s.nackCount || 0, rtx: s.retransmittedPacketsReceived || 0, pli: s.pliCount || 0,
               keyframes: s.keyFramesDecoded || 0, lost: s.packetsLost || 0, frames: s.framesDecoded || 0};
    });
    return out;
  },
  async stats(n) {
    const r = await A.pcs[n].pc.getStats();
    let out = {frames: 0, w: 0, h: 0};
    r.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video')
        out = {frames: s.framesDecoded || 0, w: s.frameWidth || 0, h: s.frameHeight || 0};
    });
    return out;
  },
  pixels(n, points) {
    const v = A.pcs[n].video;
    if (!v || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0);
    return points.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  },
  send(n, label, hex) {
    const dc = A.pcs[n].chans[label];
    if (!dc || dc.readyState !== 'open') return false;
    const bytes = new Uint8Array(hex.length / 2);
    for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(i * 2, 2), 16);
    dc.send(bytes);
    return true;
  },
  sendText(n, label, text) {
    const dc = A.pcs[n].chans[label];
    if (!dc || dc.readyState !== 'open') return false;
    dc.send(text);
    return true;
  },
  take() { const m = A.msgs; A.msgs = []; return m; },
  // The agent's side of a clipboard image: each offer requested, the 1 KiB
  // chunks acknowledged and put in place, the whole checked once it ended.
  clip: {gen: -1, w: 0, h: 0, len: 0, buf: null, seen: null, done: false},
  onClip(dc, data) {
    if (typeof data === 'string' || data.byteLength < 5) return;
    const v = new DataView(data), c = A.clip, tag = v.getUint8(0);
    const u32 = (x) => [x >>> 24, (x >>> 16) & 255, (x >>> 8) & 255, x & 255];
    const reply = (bytes) => { if (dc.readyState === 'open') dc.send(new Uint8Array(bytes)); };
    if (tag === 0 && data.byteLength >= 5) {
      const text = new Uint8Array(data, 5, Math.min(v.getUint32(1), data.byteLength - 5));
      A.clipTexts.push({len: text.length, fnv: A.fnv(text)});
    } else if (tag === 1) {
      reply([2, ...u32(v.getUint32(1))]);
    } else if (tag === 3 && data.byteLength >= 17) {
      Object.assign(c, {gen: v.getUint32(1), w: v.getUint32(5), h: v.getUint32(9), len: v.getUint32(13), done: false});
      c.buf = new Uint8Array(c.len);
      c.seen = new Set();
    } else if (tag === 4 && data.byteLength >= 13) {
      const gen = v.getUint32(1), idx = v.getUint32(5), size = v.getUint32(9);
      reply([6, ...u32(gen), ...u32(idx)]);
      if (c.buf && gen === c.gen && !c.seen.has(idx) && 13 + size <= data.byteLength && idx * 1024 + size <= c.len) {
        c.buf.set(new Uint8Array(data, 13, size), idx * 1024);
        c.seen.add(idx);
      }
    } else if (tag === 5) {
      if (c.buf && v.getUint32(1) === c.gen && c.seen.size === Math.ceil(c.len / 1024)) c.done = true;
    }
  },
  clipTexts: [],
  fnv(bytes) {
    let h = 0x811c9dc5;
    for (let i = 0; i < bytes.length; i++) { h ^= bytes[i]; h = Math.imul(h, 0x01000193) >>> 0; }
    return h;
  },
  takeClipTexts() { const t = A.clipTexts; A.clipTexts = []; return t; },
  clipResult() {
    const c = A.clip;
    if (!c.done) return null;
    return {w: c.w, h: c.h, len: c.len, fnv: A.fnv(c.buf)};
  },
  close(n) { A.pcs[n].pc.close(); return true; },
  async restartOffer(n) {
    const pc = A.pcs[n].pc;
    pc.restartIce();
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((done) => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') done(); });
      setTimeout(done, 15000);
    });
    return pc.localDescription.sdp;
  },
  async applyAnswer(n, sdp) {
    try { await A.pcs[n].pc.setRemoteDescription({type: 'answer', sdp}); return 'ok'; }
    catch (e) { return String(e && e.message || e); }
  },
  signalingState(n) { return A.pcs[n].pc.signalingState; },
};
true;
"""


def event(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Page:
    """One page of the browser, driven over its DevTools websocket."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        await self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == my_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    async def js(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"page: {result['exceptionDetails']}")
        return result.get("result", {}).get("value")


def start_browser(profile, disable_features=()):
    """Starts headless Chromium; `disable_features` are further Chromium
    features to switch off (one --disable-features holds them all)."""
    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    os.makedirs(profile, exist_ok=True)
    features = ["WebRtcHideLocalIpsWithMdns", "LocalNetworkAccessChecks", "LocalNetworkAccessChecksWebRTCLoopbackOnly",
                "LocalNetworkAccessWebRTC", *disable_features]
    args = [chromium, "--headless=new", "--no-sandbox", f"--user-data-dir={profile}",
            "--remote-debugging-port=0", "--no-first-run", "--no-default-browser-check",
            "--disable-gpu", "--mute-audio", "--autoplay-policy=no-user-gesture-required",
            "--allow-loopback-in-peer-connection",
            "--disable-features=" + ",".join(features),
            "about:blank"]
    log = open(os.path.join(profile, "chromium.log"), "wb")
    # Its single-instance socket lives in TMPDIR, whose path must stay short
    # (a test's temporary folder may not be): a private short one.
    env = dict(os.environ, TMPDIR=tempfile.mkdtemp(prefix="dchr-", dir="/tmp"))
    proc = subprocess.Popen(args, stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env)
    proc.tmpdir = env["TMPDIR"]
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"chromium ended with {proc.returncode}")
        try:
            with open(port_file) as f:
                port = int(f.readline().strip())
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as r:
                pages = [t for t in json.load(r) if t.get("type") == "page"]
            if pages:
                return proc, pages[0]["webSocketDebuggerUrl"]
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    raise RuntimeError("chromium gave no DevTools page")


def stop_browser(proc):
    """Ends the browser start_browser started and removes its TMPDIR."""
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(proc.tmpdir, ignore_errors=True)


async def wait_for(check, limit, step=0.1):
    """Polls the coroutine function `check` until it gives a true value."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = await check()
        if value:
            return value
        await asyncio.sleep(step)
    return None


def gate_ssl(ca):
    ctx = ssl.create_default_context()
    if os.path.exists(ca):
        ctx.load_verify_locations(cafile=ca)
    else:
        ctx.load_verify_locations(cadata=ca)
    return ctx


class LossyProxy(asyncio.DatagramProtocol):
    """Both directions between the page and the target, each datagram lost
    with the given chance (one seeded generator, in arrival order)."""

    def __init__(self, server, loss, seed):
        self.server = server
        self.loss = loss
        self.rng = random.Random(seed)
        self.client = None
        self.client_side = None
        self.server_side = None

    async def start(self):
        loop = asyncio.get_running_loop()
        proxy = self

        class Side(asyncio.DatagramProtocol):
            def __init__(self, towards_server):
                self.towards_server = towards_server

            def datagram_received(self, data, addr):
                proxy.forward(data, addr, self.towards_server)

            def error_received(self, exc):
                pass

        self.client_side, _ = await loop.create_datagram_endpoint(lambda: Side(True), local_addr=("127.0.0.1", 0))
        self.server_side, _ = await loop.create_datagram_endpoint(lambda: Side(False), local_addr=("127.0.0.1", 0))
        return self.client_side.get_extra_info("sockname")[1]

    def forward(self, data, addr, towards_server):
        if towards_server:
            self.client = addr
        elif addr[:2] != self.server:
            return
        if self.rng.random() < self.loss:
            return
        if towards_server:
            self.server_side.sendto(data, self.server)
        elif self.client:
            self.client_side.sendto(data, self.client)

    def close(self):
        for t in (self.client_side, self.server_side):
            if t:
                t.close()


def strip_candidates(sdp):
    return "".join(l for l in sdp.splitlines(True) if not l.startswith("a=candidate:"))


def strip_nack(sdp):
    """The offer without NACK feedback and without RTX (Chromium asks for
    lost packets whenever RTX is negotiated)."""
    rtx = set(re.findall(r"a=rtpmap:(\d+) rtx/", sdp))
    out = []
    for l in sdp.splitlines(True):
        if re.match(r"a=rtcp-fb:\d+ nack\r?\n?$", l):
            continue
        m = re.match(r"a=(?:rtpmap|fmtp|rtcp-fb):(\d+) ", l)
        if m and m.group(1) in rtx:
            continue
        if l.startswith("m=video "):
            end = l[len(l.rstrip("\r\n")):]
            words = l.rstrip("\r\n").split(" ")
            l = " ".join(words[:3] + [w for w in words[3:] if w not in rtx]) + end
        out.append(l)
    return "".join(out)


async def put_proxy_in_answer(answer, args, n):
    """Starts a proxy towards the answer's first UDP IPv4 candidate and gives
    the answer with the proxy as its only candidate."""
    target = None
    for line in answer.splitlines():
        m = re.match(r"a=candidate:\S+ \d+ (?i:udp) \d+ (\d+\.\d+\.\d+\.\d+) (\d+) typ", line)
        if m:
            target = (m.group(1), int(m.group(2)))
            break
    if not target:
        raise RuntimeError("answer without a UDP candidate")
    proxy = LossyProxy(target, args.loss, args.seed + n)
    port = await proxy.start()
    PROXIES.append(proxy)
    line = f"a=candidate:1 1 udp 2130706431 127.0.0.1 {port} typ host\r\n"
    out = []
    for l in strip_candidates(answer).splitlines(True):
        out.append(l)
        if l.startswith("a=mid:"):
            out.append(line)
    return "".join(out)


PROXIES = []


async def offer_and_answer(page, gate, key, n, stun, labels, args=None):
    sdp = await page.js(f"A.offer({n}, {json.dumps(stun)}, {json.dumps(labels)})")
    if args and args.no_nack:
        sdp = strip_nack(sdp)
    if args and args.loss > 0:
        sdp = strip_candidates(sdp)
    await gate.send(json.dumps({"type": "webrtc_offer", "key": key, "sdp": sdp}))
    event(f"offered {n}")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        msg = json.loads(await asyncio.wait_for(gate.recv(), deadline - time.monotonic()))
        if msg.get("type") == "webrtc_answer":
            answer = msg["sdp"]
            if args and args.loss > 0:
                answer = await put_proxy_in_answer(answer, args, n)
            await page.js(f"A.answer({n}, {json.dumps(answer)})")
            event(f"answered {n}")
            return True
    return False


async def restart_ice(page, gate, args):
    """pc.restartIce() on the first connection, its offer through the gate:
    prints what the page got (restart-answered / restart-unanswered /
    restart-refused <error>) and then whether the session is still there
    (restart-kept: new pictures and an answer on "control" over the same
    connection; restart-lost <why>)."""
    before = (await page.js("A.stats(1)"))["frames"]
    sdp = await page.js("A.restartOffer(1)")
    await gate.send(json.dumps({"type": "webrtc_offer", "key": args.key, "sdp": sdp}))
    event("restart-offered")
    answer = None
    deadline = time.monotonic() + args.restart_wait_s
    while answer is None and time.monotonic() < deadline:
        try:
            msg = json.loads(await asyncio.wait_for(gate.recv(), max(0.1, deadline - time.monotonic())))
        except asyncio.TimeoutError:
            break
        if msg.get("type") == "webrtc_answer":
            answer = msg["sdp"]
    if answer is None:
        event(f"restart-unanswered {await page.js('A.signalingState(1)')}")
    else:
        outcome = await page.js(f"A.applyAnswer(1, {json.dumps(answer)})")
        event("restart-answered" if outcome == "ok" else f"restart-refused {outcome}")
    # Still the same session? New pictures, and ListDisplays answered.
    async def more_frames():
        s = await page.js("A.stats(1)")
        return s["frames"] > before + args.frames
    frames_ok = bool(await wait_for(more_frames, 60, 0.25))
    await pump_messages(page)
    answered = False
    if await page.js("A.send(1, 'control', '07')"):
        async def display_list():
            for m in await page.js("A.take()"):
                if m["label"] == "control" and not m["text"] and m["data"].startswith("08"):
                    return True
            return False
        answered = bool(await wait_for(display_list, 30, 0.2))
    state = await page.js("A.state(1)")
    if frames_ok and answered:
        event("restart-kept")
    else:
        event(f"restart-lost frames={frames_ok} control={answered} {state}")
    return True


async def report_frames(page, n, want, limit):
    async def enough():
        s = await page.js(f"A.stats({n})")
        return s if s and s["frames"] > want and s["w"] > 0 else None
    s = await wait_for(enough, limit, 0.25)
    if not s:
        s = await page.js(f"A.stats({n})")
        event(f"error frames {n} {s}")
        return False
    event(f"frames {n} {s['frames']} {s['w']}x{s['h']}")
    return True


async def pump_messages(page):
    for m in await page.js("A.take()"):
        if m["text"]:
            event(f"message {m['label']} {m['data']}")
        else:
            event(f"binary {m['label']} {m['data']}")


async def run(args):
    proc, page_url = start_browser(args.profile)
    try:
        async with websockets.connect(page_url, max_size=None) as ws:
            page = Page(ws)
            await page.js(PAGE_SCRIPT)
            async with websockets.connect(args.gate, ssl=gate_ssl(args.ca), max_size=None) as gate:
                return await scenario(args, page, gate)
    finally:
        for proxy in PROXIES:
            proxy.close()
        stop_browser(proc)


async def scenario(args, page, gate):
    labels = ["control", "chat", "input"] + (["clip"] if args.clip_image else [])
    if not await offer_and_answer(page, gate, args.key, 1, args.stun, labels, args):
        event("error no answer")
        return 1

    async def connected():
        s = await page.js("A.state(1)")
        return s["pc"] == "connected"
    if not await wait_for(connected, 90):
        event(f"error not connected {await page.js('A.state(1)')}")
        return 1
    event("connected 1")

    async def channels_open():
        s = await page.js("A.state(1)")
        return all(v == "open" for v in s["chans"].values())
    if await wait_for(channels_open, 60):
        for label in labels:
            event(f"channel 1 {label}")
    if args.chat:
        await page.js(f"A.sendText(1, 'chat', {json.dumps(args.chat)})")
    if args.frames >= 0 and not await report_frames(page, 1, args.frames, 120):
        return 1
    if args.stats_s > 0:
        await asyncio.sleep(args.stats_s)
        r = await page.js("A.rtp(1)")
        if r:
            event(f"rtp 1 nack={r['nack']} rtx={r['rtx']} pli={r['pli']} keyframes={r['keyframes']} "
                  f"lost={r['lost']} frames={r['frames']}")
    # Once pictures arrive the target's capture runs, and with it what
    # answers input and display questions.
    for spec in args.send:
        label, hexbytes = spec.split(":", 1)
        if await page.js(f"A.send(1, {json.dumps(label)}, {json.dumps(hexbytes)})"):
            event(f"sent {label}")
    points = [[int(v) for v in p.split(",")] for p in args.pixel]
    if points:
        colours = await page.js(f"A.pixels(1, {json.dumps(points)})")
        for (x, y), rgb in zip(points, colours or []):
            event(f"pixel 1 {x} {y} {rgb[0]:02x}{rgb[1]:02x}{rgb[2]:02x}")

    if args.expect_chat:
        seen = []

        async def chat_came():
            for m in await page.js("A.take()"):
                line = f"message {m['label']} {m['data']}" if m["text"] else f"binary {m['label']} {m['data']}"
                event(line)
                seen.append(line)
            return f"message chat {args.expect_chat}" in seen
        if not await wait_for(chat_came, 180, 0.2):
            event("error no chat")
            return 1
    await pump_messages(page)

    if args.clip_image:
        async def clip_came():
            for t in await page.js("A.takeClipTexts()"):
                event(f"clip-text {t['len']} {t['fnv']:08x}")
            return await page.js("A.clipResult()")
        got = await wait_for(clip_came, 180, 0.25)
        if not got:
            event("error no clipboard image")
            return 1
        event(f"clip-image {got['w']}x{got['h']} {got['len']} {got['fnv']:08x}")

    if args.restart_ice:
        if not await restart_ice(page, gate, args):
            return 1

    n = 1
    if args.replace:
        # A new peer connection of the same page, as the page makes after a
        # network change: the target takes it over and sends the video there.
        n = 2
        if not await offer_and_answer(page, gate, args.key, 2, args.stun, labels, args):
            event("error no answer 2")
            return 1
        if args.frames >= 0 and not await report_frames(page, 2, args.frames, 120):
            return 1

    end = time.monotonic() + args.hold_s
    while time.monotonic() < end:
        await pump_messages(page)
        await asyncio.sleep(0.2)
    if args.end:
        if await page.js(f"A.send({n}, 'control', '0b')"):
            event("sent control")
        if args.loss > 0:
            # The proxy goes with this page: on a lossy link it stays up a
            # while (until the target has gone, at most 5 s) so that SCTP can
            # resend a SessionEnd the proxy dropped.
            async def target_gone():
                return (await page.js(f"A.state({n})"))["pc"] != "connected"
            await wait_for(target_gone, 5, 0.2)
    if args.close:
        await page.js(f"A.close({n})")
        event(f"closed {n}")
    event("done")
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--gate", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca", required=True, help="the gate's CA: a PEM file or PEM text")
    p.add_argument("--profile", required=True, help="the browser's private profile folder")
    p.add_argument("--stun", default="", help="the page's STUN server (stun:host:port)")
    p.add_argument("--chat", default="")
    p.add_argument("--send", action="append", default=[])
    p.add_argument("--pixel", action="append", default=[])
    p.add_argument("--frames", type=int, default=30)
    p.add_argument("--expect-chat", default="")
    p.add_argument("--clip-image", action="store_true",
                   help="open \"clip\", print the clipboard texts the target sends and the image it offers, checked")
    p.add_argument("--restart-ice", action="store_true", help="pc.restartIce() once the pictures came")
    p.add_argument("--restart-wait-s", type=float, default=20, help="how long the restart offer waits for an answer")
    p.add_argument("--replace", action="store_true")
    p.add_argument("--close", action="store_true")
    p.add_argument("--hold-s", type=float, default=0)
    p.add_argument("--end", action="store_true")
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--no-nack", action="store_true")
    p.add_argument("--stats-s", type=float, default=0)
    args = p.parse_args()
    try:
        rc = asyncio.run(run(args))
    except Exception as e:  # noqa: BLE001 - every failure is one line for the test
        event(f"error {type(e).__name__}: {e}")
        rc = 1
    sys.exit(rc)


if __name__ == "__main__":
    main()
