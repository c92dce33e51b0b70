"""JSON-lines event log of the test gate.

One object per line, always with "ev", "t" (when it happened: Unix time in
seconds, as a float) and, for connection events, "conn" (the connection
number, from 1 in order of arrival). Events of the websocket gate:
  handshake {conn, path, headers: [[name, value], ...] as received}
  open {conn}
  recv {conn, text}            a text frame from the client, raw
  recv_binary {conn, hex}
  ping {conn, hex} / pong {conn, hex}   control frames from the client
  sent {conn, text}            a text frame the gate sent
  sent_ping {conn, hex}
  paired {key, conns: [a, b]}  rendezvous paired two joins
  closed {conn, code, reason}  the connection ended (code 1006: no close frame)
  stun {from}                  a datagram reached the STUN responder
Lines are flushed one by one, so a test can poll the file while the gate runs.
"""
import json
import threading
import time


class EventLog:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, ev, **fields):
        if self._file is None:
            return
        record = {"ev": ev, "t": time.time()}
        record.update(fields)
        line = json.dumps(record, ensure_ascii=False)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()
