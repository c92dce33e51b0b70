"""JSON-lines event log of the test gate.

One object per line, always with "ev", "t" and "wall" (when it happened, see
below) and, for connection events, "conn" (the connection
number, from 1 in order of arrival). Events of the websocket gate:
  handshake {conn, path, headers: [[name, value], ...] as received}
  open {conn}
  recv {conn, text}            a text frame from the client, raw
  recv_binary {conn, hex}
  ping {conn, hex} / pong {conn, hex}   control frames from the client
  sent {conn, text}            a text frame the gate sent
  sent_ping {conn, hex}
  got_pong {conn, hex}         the pong a ping with "await_pong" waited for
  burst_answered {conn, pongs} every ping of a "ping_burst" was answered
  paired {key, conns: [a, b]}  rendezvous paired two joins
  closed {conn, code, reason}  the connection ended (code 1006: no close frame)
  stun {from}                  a datagram reached the STUN responder
"t" is the CLOCK_MONOTONIC time in seconds (the clock of
std::chrono::steady_clock), so a test can time what it saw against it; "wall"
is Unix time in seconds, as a float (the clock of the app's own log lines).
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
        record = {"ev": ev}
        record.update(fields)
        record["t"] = time.clock_gettime(time.CLOCK_MONOTONIC)
        record["wall"] = time.time()
        line = json.dumps(record, ensure_ascii=False)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()
