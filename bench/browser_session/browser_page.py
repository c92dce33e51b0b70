#!/usr/bin/python3
"""The agent's page for the browser-road benchmark: headless Chromium, as the
end-to-end tests drive it (tests/peers/browser_agent), with a recorder of
every presented video frame.

The page's RTCPeerConnection offers through the gate; once pictures come, a
requestVideoFrameCallback loop notes for each presented frame its
receiveTime, presentationTime, expectedDisplayTime, processingDuration,
rtpTimestamp and presentedFrames with the luma of one pixel of that frame.
The page's clock (performance.timeOrigin + performance.now()) is tied to
this machine's CLOCK_MONOTONIC over the DevTools link: of many readings, the
one with the shortest round trip, its midpoint taken as the moment it was
read. Every time printed is CLOCK_MONOTONIC in nanoseconds, the clock the
benchmark and the app stamp with.

Standard output, one line per event:
  clock offset_ns=<page ms x 1e6 - monotonic ns> rtt_us=<shortest round trip>
  ready                  (pictures arrive; the recorder runs)
  frame recv=<ns> pres=<ns> expect=<ns> cb=<ns> decode_us=<us> rtp=<ts> presented=<n> luma=<0..255, -1: unread>
  stats bytes=<video bytes received> frames=<frames received>   (on request and at the end)
  clock-end offset_ns=... rtt_us=...   (a second tie, for the drift)
  done | error <text>

recv is -1 when the browser gave no receiveTime. The page keeps going until
the file --stop-file exists; a file --stats-file makes it print a stats line
and removes the file.

--no-video-throttle switches off Chromium's frame-rate throttle of video
(the feature OnBeginFrameThrottleVideo, on by default in headless and
windowed Chromium alike): the compositor then asks the video for a frame at
every display frame instead of at the video's own frame rate, which Chromium
takes from the frames' timestamps. The app sends a picture only when the
screen changes, a few a second while someone types, so with the throttle on
a new picture waits up to one such interval (the mean gap between the last
pictures: 200-300 ms with this benchmark's changes) for its turn to be
shown. Agents' browsers have the throttle on.

  browser_page.py --gate wss://127.0.0.1:9443 --key K --ca CA --profile DIR --stun URL --pixel X,Y
      --stop-file PATH [--stats-file PATH] [--no-video-throttle]
"""

import argparse
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers",
                                "browser_agent"))
import browser_agent as agent  # noqa: E402
import websockets  # noqa: E402

RECORDER = r"""
window.B = {
  frames: [],
  start(n, x, y) {
    const v = A.pcs[n].video;
    if (!v) return false;
    // The pixel's luma straight from the frame's planes: a 2x2 block copied
    // out, no conversion of the whole picture on the page's main thread.
    const rect = {x: x & ~1, y: y & ~1, width: 2, height: 2};
    const cb = async (now, m) => {
      v.requestVideoFrameCallback(cb);
      // (The callback's times count from the page's time origin.)
      const o = performance.timeOrigin;
      const row = [m.receiveTime === undefined ? -1 : o + m.receiveTime, o + m.presentationTime,
                   o + m.expectedDisplayTime, o + now, m.processingDuration ?? -1, m.rtpTimestamp ?? -1,
                   m.presentedFrames, -1];
      try {
        const f = new VideoFrame(v);
        const buf = new Uint8Array(f.allocationSize({rect}));
        await f.copyTo(buf, {rect});
        f.close();
        row[7] = buf[0];
      } catch (e) {}
      B.frames.push(row);
    };
    v.requestVideoFrameCallback(cb);
    return true;
  },
  take() { const f = B.frames; B.frames = []; return f; },
  async bytes(n) {
    const r = await A.pcs[n].pc.getStats();
    let out = {bytes: 0, frames: 0};
    r.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') out = {bytes: s.bytesReceived || 0, frames: s.framesReceived || 0};
    });
    return out;
  },
};
true;
"""


def monotonic_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


async def tie_clocks(page, readings=60):
    """(offset_ns, rtt_ns): page time in ms x 1e6 minus CLOCK_MONOTONIC ns,
    from the reading with the shortest round trip."""
    best = None
    for _ in range(readings):
        t0 = monotonic_ns()
        page_ms = await page.js("performance.timeOrigin + performance.now()")
        t1 = monotonic_ns()
        rtt = t1 - t0
        if best is None or rtt < best[1]:
            best = (page_ms * 1e6 - (t0 + t1) / 2, rtt)
    return best


async def run(args):
    proc, page_url = agent.start_browser(args.profile,
                                         ["OnBeginFrameThrottleVideo"] if args.no_video_throttle else [])
    try:
        async with websockets.connect(page_url, max_size=None) as ws:
            page = agent.Page(ws)
            await page.js(agent.PAGE_SCRIPT)
            await page.js(RECORDER)
            offset, rtt = await tie_clocks(page)
            agent.event(f"clock offset_ns={offset:.0f} rtt_us={rtt / 1000:.0f}")
            async with websockets.connect(args.gate, ssl=agent.gate_ssl(args.ca), max_size=None) as gate:
                if not await agent.offer_and_answer(page, gate, args.key, 1, args.stun, ["control", "chat", "input"]):
                    agent.event("error no answer")
                    return 1

                async def pictures():
                    s = await page.js("A.stats(1)")
                    return s and s["frames"] > 0 and s["w"] > 0
                if not await agent.wait_for(pictures, 120, 0.1):
                    agent.event(f"error no pictures {await page.js('A.state(1)')}")
                    return 1
                x, y = (int(v) for v in args.pixel.split(","))
                if not await page.js(f"B.start(1, {x}, {y})"):
                    agent.event("error no video element")
                    return 1
                agent.event("ready")

                def mono(page_ms):
                    return int(page_ms * 1e6 - offset)

                async def drain():
                    for f in await page.js("B.take()"):
                        recv, pres, expect, cb, decode_s, rtp, presented, luma = f
                        agent.event(f"frame recv={mono(recv) if recv >= 0 else -1} pres={mono(pres)} "
                                    f"expect={mono(expect)} cb={mono(cb)} "
                                    f"decode_us={decode_s * 1e6 if decode_s >= 0 else -1:.0f} rtp={int(rtp)} "
                                    f"presented={presented} luma={luma}")

                async def stats():
                    s = await page.js("B.bytes(1)")
                    agent.event(f"stats bytes={s['bytes']} frames={s['frames']}")

                while not os.path.exists(args.stop_file):
                    await drain()
                    if args.stats_file and os.path.exists(args.stats_file):
                        await stats()
                        os.remove(args.stats_file)
                    await asyncio.sleep(0.1)
                await drain()
                await stats()
                end_offset, end_rtt = await tie_clocks(page)
                agent.event(f"clock-end offset_ns={end_offset:.0f} rtt_us={end_rtt / 1000:.0f}")
                agent.event("done")
                return 0
    finally:
        agent.stop_browser(proc)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--gate", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--profile", required=True)
    p.add_argument("--stun", default="")
    p.add_argument("--pixel", required=True, help="X,Y of the pixel read from every frame")
    p.add_argument("--stop-file", required=True)
    p.add_argument("--stats-file", default="")
    p.add_argument("--no-video-throttle", action="store_true",
                   help="switch off Chromium's throttle of video frames to the video's own frame rate")
    args = p.parse_args()
    try:
        rc = asyncio.run(run(args))
    except Exception as e:  # noqa: BLE001 - every failure is one line for the benchmark
        agent.event(f"error {type(e).__name__}: {e}")
        rc = 1
    sys.exit(rc)


if __name__ == "__main__":
    main()
