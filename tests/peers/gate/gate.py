#!/usr/bin/python3
"""Test gate: the gate service as the client code sees it, for tests on loopback.

Run with Debian's interpreter (it carries python3-websockets):

    /usr/bin/python3 tests/peers/gate/gate.py --host 127.0.0.1 --port 9443 \
        --ca-dir DIR --script SCRIPT.json --log EVENTS.jsonl

Started by another interpreter (a python3 that comes first on PATH), it starts
itself again under /usr/bin/python3. Without --script it answers no message,
so a key lookup goes unanswered: it says so on standard error at start.

At start it makes (or reuses) a throwaway ECDSA P-256 CA in DIR (ca.pem,
ca.key) and issues a fresh server certificate from it, starts its services and
prints one line `READY {"host": ..., "ws_port": ..., "ca": ".../ca.pem"}` on
standard output once every service listens (port 0 picks a free port). It runs
until killed. `--certs-only` just makes the CA and exits.

Everything the gate sees and does is appended to the --log file as one JSON
object per line (see drovane_gate/events.py), so a test can assert on what the
client really sent (handshake headers, messages, pongs, close frames).

The gate reads nothing of the client's own code: messages are plain `json`.

Layout and how to extend it
---------------------------
- drovane_gate/certs.py      CA and server certificate (openssl command line)
- drovane_gate/events.py     the JSON-lines event log
- drovane_gate/signaling.py  websocket over TLS: scripted answers + rendezvous
- drovane_gate/browser.py    relay between the target and a browser agent
- a new service (say a STUN responder on UDP 9444 or the relay on UDP 9445)
  is one more module in drovane_gate/ with two functions:
      add_arguments(parser)            its command-line options
      async start(args, ctx) -> dict   starts serving on ctx.loop, returns the
                                       facts for the READY line, e.g.
                                       {"stun_port": 9444}
  `ctx` is a GateContext (host, log, tls, script, shared dict `state` through
  which services can see each other). Add the module to SERVICES below; a
  service whose options say "off" returns {} and starts nothing.
"""
import argparse
import asyncio
import json
import os
import sys

# Debian's Python packages (python3-websockets) load only into Debian's own
# interpreter.
SYSTEM_PYTHON = "/usr/bin/python3"
if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.path.exists(SYSTEM_PYTHON):
    os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from drovane_gate import browser, certs, events, signaling  # noqa: E402
import relay  # noqa: E402
import stun  # noqa: E402

# stun and relay start only when their --stun-port / --relay-port is given,
# browser only with --browser-signalling.
SERVICES = [signaling, stun, relay, browser]


class GateContext:
    def __init__(self, args, log, script):
        self.args = args
        self.host = args.host
        self.log = log
        self.script = script
        self.ca_pem = None
        self.ssl = None
        self.loop = None
        self.state = {}


def parse_args(argv):
    p = argparse.ArgumentParser(description="Drovane test gate")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--ca-dir", required=True)
    p.add_argument("--script", help="JSON script file (see drovane_gate/signaling.py)")
    p.add_argument("--log", help="JSON-lines event log file")
    p.add_argument("--key-type", choices=["ec", "rsa"], default="ec",
                   help="server key; rsa only to show that such a gate is refused")
    p.add_argument("--cert-names", default="",
                   help="comma-separated names/addresses for the certificate "
                        "(default: --host, localhost and 127.0.0.1-4, ::1)")
    p.add_argument("--certs-only", action="store_true")
    for service in SERVICES:
        service.add_arguments(p)
    return p.parse_args(argv)


async def main_async(args):
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    log = events.EventLog(args.log)
    ctx = GateContext(args, log, script)
    ctx.loop = asyncio.get_running_loop()
    names = [n for n in args.cert_names.split(",") if n] or certs.default_names(args.host)
    ctx.ca_pem, server_pem, server_key = certs.issue(args.ca_dir, names, args.key_type)
    ctx.ssl = certs.server_context(server_pem, server_key)
    ready = {"host": args.host, "ca": ctx.ca_pem}
    for service in SERVICES:
        ready.update(await service.start(args, ctx))
    print("READY " + json.dumps(ready), flush=True)
    await asyncio.Event().wait()


def main():
    args = parse_args(sys.argv[1:])
    if args.certs_only:
        print(certs.make_ca(args.ca_dir), flush=True)
        return
    if not args.script:
        print("gate.py: no --script given, so the gate answers no message, not even a key lookup "
              "(scripts/demo writes a small script)", file=sys.stderr, flush=True)
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
