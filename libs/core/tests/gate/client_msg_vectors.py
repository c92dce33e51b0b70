#!/usr/bin/python3
"""Independent reference for the gate writer: the same 33 ClientMsg values as
gate_messages_tests.cpp builds, written by Python's json module (compact
separators, non-ASCII unchanged). One line per message, in variant order."""
import json
import sys

T = "q\"b\\n\n\x01\x1f\t\b\f\r/\x7f 한글 é 😀"
C = {"public_addr": "203.0.113.7:40000", "local_addr": "192.168.1.20:40000"}

msgs = [
    {"type": "discover_gate", "exclude": ["gate1.drovane.example", T]},
    {"type": "lookup_key_gate", "key": "123456"},
    {"type": "login", "login_id": T, "password": "p\"w", "device_token": ""},
    {"type": "verify_otp", "login_id": "id", "password": "pw", "code": "000111", "trust_device": True,
     "kind": "mac", "device_name": T, "device_id": "dev-1"},
    {"type": "console_session_new", "device_id": "dev-1"},
    {"type": "console_resume", "session_token": "tok"},
    {"type": "console_logout", "session_token": T},
    {"type": "issue", "user_id": -9223372036854775808},
    {"type": "issue_slot", "user_id": 9223372036854775807, "slot_no": 255, "webrtc": False},
    {"type": "cancel_issued", "key": "654321"},
    {"type": "join", "key": "123456", "candidates": C},
    {"type": "host_candidates", "candidates": {"public_addr": T, "local_addr": ""}},
    {"type": "resume", "key": "123456", "token": "t", "host": True, "candidates": C},
    {"type": "device_register", "login_id": "id", "password": "pw", "alias": T, "device_id": "d",
     "mac": None, "local_ip": "10.0.0.2", "subnet_key": None},
    {"type": "device_heartbeat"},
    {"type": "session_keepalive", "key": "123456", "path": "relay", "relayed": True},
    {"type": "session_heartbeat", "key": "123456"},
    {"type": "device_session_ended", "key": "123456"},
    {"type": "device_unregister"},
    {"type": "device_list", "login_id": "id", "password": T},
    {"type": "remove_device", "login_id": "id", "password": "pw", "device_id": "d"},
    {"type": "rename_device", "login_id": "id", "password": "pw", "device_id": "d", "alias": T},
    {"type": "connect_device", "device_id": "d", "key": "123456", "slot_no": 0, "webrtc": True},
    {"type": "target_ready", "key": "123456"},
    {"type": "wake_device", "login_id": "id", "password": "pw", "device_id": "d", "method": "relay",
     "ddns_host": None, "forward_port": 65535},
    {"type": "webrtc_join", "key": "123456"},
    {"type": "webrtc_offer", "key": "123456", "sdp": "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
    {"type": "webrtc_answer", "key": "123456", "sdp": T},
    {"type": "webrtc_ice", "key": "123456", "candidate": "diag:" + T},
    {"type": "webrtc_resume", "key": "123456", "token": "tok"},
    {"type": "gamepad_list"},
    {"type": "gamepad_save", "layout_id": "l1", "name": T, "body": "{\"a\":1}"},
    {"type": "gamepad_delete", "layout_id": "l1"},
]
out = sys.stdout.buffer
for m in msgs:
    out.write(json.dumps(m, separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n")
