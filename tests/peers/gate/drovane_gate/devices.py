"""Unattended devices at the test gate: the registry the service host's
daemon registers with, and the relay of an agent's session request to it.

Enabled by the script key "devices" (an object; "user_id" is the account
number sent back in device_registered, default 1). Only messages that no
scripted rule took come here, so a script can still answer any of them
itself:

  device_register {device_id, ...}   device_registered {user_id}; the
                                     connection is this device's session
  device_unregister                  the device is forgotten
  connect_device {device_id, key, slot_no, webrtc}
                                     from an agent: device_launch {key,
                                     slot_no, webrtc} goes to the device's
                                     session; an unknown or offline device
                                     gets the agent error {reason:
                                     "device_offline"}
  target_ready {key}                 from the app the device started: the
                                     agent that asked for the key gets
                                     device_ready {key}
  device_session_ended {key}         logged (every message is)

Events: device_registered {conn, device_id}, device_launch {conn, key,
device_id}, device_ready {conn, key}.
"""


class DeviceRegistry:
    def __init__(self, ctx, config):
        self.ctx = ctx
        self.user_id = config.get("user_id", 1)
        self.devices = {}  # device_id -> connection of its device session
        self.waiting = {}  # key -> connection of the agent that asked

    async def handle(self, conn, msg):
        kind = msg.get("type")
        if kind == "device_register" and isinstance(msg.get("device_id"), str):
            self.devices[msg["device_id"]] = conn
            self.ctx.log.write("device_registered", conn=conn.number, device_id=msg["device_id"])
            await conn.send_json({"type": "device_registered", "user_id": self.user_id})
            return True
        if kind == "device_unregister":
            self.forget(conn)
            return True
        if kind == "connect_device":
            key = msg.get("key")
            device = self.devices.get(msg.get("device_id"))
            if not isinstance(key, str) or device is None or device.ended:
                await conn.send_json({"type": "error", "reason": "device_offline"})
                return True
            self.waiting[key] = conn
            self.ctx.log.write("device_launch", conn=device.number, key=key, device_id=msg.get("device_id"))
            await device.send_json({"type": "device_launch", "key": key,
                                    "slot_no": msg.get("slot_no", 0), "webrtc": bool(msg.get("webrtc", False))})
            return True
        if kind == "target_ready":
            agent = self.waiting.pop(msg.get("key"), None)
            if agent is not None and not agent.ended:
                self.ctx.log.write("device_ready", conn=agent.number, key=msg.get("key"))
                await agent.send_json({"type": "device_ready", "key": msg.get("key")})
            return True
        if kind == "device_session_ended":
            return True
        return False

    def forget(self, conn):
        for device_id in [d for d, c in self.devices.items() if c is conn]:
            del self.devices[device_id]
        for key in [k for k, c in self.waiting.items() if c is conn]:
            del self.waiting[key]


def install(ctx, config):
    """Adds the registry to the handlers of messages no rule took."""
    registry = DeviceRegistry(ctx, config or {})
    ctx.state.setdefault("message_handlers", []).append(registry.handle)
    ctx.state.setdefault("close_handlers", []).append(registry.forget)
    return registry
