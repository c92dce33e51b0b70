#pragma once
// Command line of the test agent.
//
//   drovane-test-agent --gate 127.0.0.1:9443 --key 123456 [options]
//
// Unattended PC:
//   --device ID          ask the gate to start a session on the registered
//                        device ID first (connect_device with --key), and wait
//                        until the app it started is ready (device_ready)
//   --slot N             the seat number sent with --device (default 1)
// Path:
//   --stun ADDR          STUN server (default: the gate host, port 9444)
//   --relay ADDR         relay server (default: the gate host, port 9445)
//   --no-punch           never punch: go straight to the relay (the target's
//                        punch then fails and it falls back too)
//   --loss P             put a lossy proxy (loss P, 0..1) on the agent's leg;
//                        the loss starts once the handshake is done
//   --loss-seed N        seed of the proxy's schedule (default 1)
// Test channel (numbered messages on a channel byte of the agent's own):
//   --send-count N       send N numbered test messages
//   --expect-count N     wait for N numbered test messages from the target
//   --echo               send every test message back
// Session with the real target app (steps run in this order; video, chat and
// clipboard are taken in all along):
//   --frames N           wait until N pictures were decoded
//   --png PATH           save the last decoded picture as PNG at the end: one
//                        the target drew after the expected chat line and the
//                        acknowledged lines of ours (the chat as shown)
//   --h264 PATH          write the Annex-B stream as fed to the decoder
//   --watch-pixel X,Y    report colour changes at picture pixel X,Y
//   --move X,Y           once video flows, send a mouse move to X,Y (0..1
//                        across the display)
//   --chat TEXT          send a chat line and wait for its acknowledgement;
//                        given more than once, the lines go out in order,
//                        each after the previous one was acknowledged
//   --list-dir PATH      ask the file service for a folder listing
//   --clip-send TEXT     send clipboard text
//   --expect-chat TEXT   wait for a chat line from the target containing TEXT
//   --expect-clip TEXT   wait for clipboard text from the target equal to TEXT
//   --end                finally send SessionEnd
// Timing:
//   --timeout S          every awaited step must happen within S seconds of
//                        the session start (120)
//   --hold S             keep serving S seconds after the work is done (3)
//
// Output: one line per step on standard output, flushed:
//   DEVICE-READY key                 the device's app is up (--device)
//   CANDIDATES, PEER, PATH           path set-up
//   SENT n, RECEIVED n               test channel
//   CONTROL opcode=N ...             every control message received
//   VIDEO n WxH                      the first decoded picture and every 30th
//   VIDEO-DONE n                     --frames reached
//   PIXEL t=NS rgb=RRGGBB frame=n    the watched pixel's first colour and every
//                                    change (t: CLOCK_MONOTONIC nanoseconds
//                                    when the picture was decoded)
//   MOVED, CHAT-ACK n (the n-th line), LIST n | LIST-ERROR text, CLIP-SENT
//   CHAT-IN text, CLIP-IN text       every chat line / clipboard text received
//   PNG path, DONE, END-SENT
//   ERROR text                       and exit 1 (exit 2: bad command line)
// Line feeds and other control characters inside texts are printed as \n,
// \r, \t or \xHH so that each report stays on one line.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drovane::testagent {

struct AgentOptions {
  std::string gate;  // host:port of the websocket gate
  std::string key;
  std::string stun;
  std::string relay;
  std::string device;
  int slot = 1;
  bool no_punch = false;
  double loss = 0.0;
  uint64_t loss_seed = 1;
  int send_count = 0;
  int expect_count = 0;
  bool echo = false;
  int timeout_s = 120;
  int hold_s = 3;

  int frames = 0;
  std::string png_path;
  std::string h264_path;
  std::optional<std::pair<uint32_t, uint32_t>> watch_pixel;
  std::optional<std::pair<float, float>> move;
  std::vector<std::string> chats;
  std::optional<std::string> expect_chat;
  std::optional<std::string> list_dir;
  std::optional<std::string> clip_send;
  std::optional<std::string> expect_clip;
  bool end = false;

  std::string gate_host() const;
  std::string signal_url() const { return "wss://" + gate; }
};

std::expected<AgentOptions, std::string> parse_agent_options(const std::vector<std::string>& args);

}  // namespace drovane::testagent
