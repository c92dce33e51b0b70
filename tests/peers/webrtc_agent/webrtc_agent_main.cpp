// drovane-webrtc-test-agent: the agent's browser page in small. It offers
// through the test gate (webrtc_offer with the key; data channels "control"
// and "chat", receive-only video), applies the target's answer, decodes the
// H.264 it receives and follows the scenario its options give. One line on
// standard output per event:
//   offered <fingerprint line> | answered | connected | channel <label>
//   frames <n> <width>x<height> pt=<payload type> | pli-sent <n>
//   reoffered | message <label> <text> | binary <label> <hex> | sent <label>
//   done | error <text>
//
//   drovane-webrtc-test-agent --gate wss://127.0.0.1:9443 --key 123456
//       [--frames N] [--pli N --pli-gap MS] [--diag TEXT]... [--reoffer]
//       [--chat TEXT] [--channel LABEL]... [--offer-file FILE]... [--send LABEL:HEX]... [--hold-ms MS]
// --channel opens one more data channel besides "control" and "chat";
// --send sends the bytes (hexadecimal) on a channel once the frames came.
// --offer-file sends the file's text as a further offer once the frames came
// (before the --send messages, which follow 2 s after the last such offer);
// it prints "offer-file-sent <n>".
// The gate's CA comes from DROVANE_GATE_CA, as for the target.

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>  // before awaitable.hpp (Boost 1.74)
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "drovane/core/errors.h"
#include "drovane/core/gate_connection.h"
#include "drovane/core/gate_messages.h"
#include "drovane/webrtc/sdp.h"
#include "webrtc_offerer.h"

namespace asio = boost::asio;
using namespace drovane;
using namespace std::chrono_literals;

namespace {

struct Scenario {
  std::string gate;
  std::string key;
  int frames = 30;
  int pli = 0;
  int pli_gap_ms = 100;
  std::vector<std::string> diag;
  bool reoffer = false;
  std::string chat;
  std::vector<std::string> channels;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sends;
  std::vector<std::string> offer_files;
  int hold_ms = 0;
};

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void event(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

asio::awaitable<int> run(Scenario sc) {
  auto conn = co_await core::connect_gate_socket(sc.gate);
  if (!conn) {
    event("error " + core::fmt_core_error(conn.error()));
    co_return 1;
  }
  testpeers::WebRtcOfferer::Options options;
  options.channels.insert(options.channels.end(), sc.channels.begin(), sc.channels.end());
  testpeers::WebRtcOfferer offerer(options);
  const std::string offer = offerer.create_offer();
  core::ClientMsg offer_msg = core::ClientMsg::WebRtcOffer{sc.key, offer};
  if (auto sent = co_await core::send_client_msg(*conn, offer_msg); !sent) {
    event("error " + core::fmt_core_error(sent.error()));
    co_return 1;
  }
  event("offered " + webrtc::sdp_fingerprint_line(offer));

  // The answer, within a minute.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string answer;
  while (answer.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      event("error no answer");
      co_return 1;
    }
    core::GateRead read = co_await core::next_gate_frame(*conn, left);
    auto* frame = std::get_if<core::GateFrame>(&read);
    if (!frame) {
      event("error gate gone");
      co_return 1;
    }
    if (frame->kind != core::FrameKind::Text) continue;
    auto msg = core::deserialize_server_msg(frame->payload);
    if (msg)
      if (auto* a = msg->get_if<core::ServerMsg::WebRtcAnswer>()) answer = a->sdp;
  }
  offerer.apply_answer(answer);
  event("answered");
  for (const auto& text : sc.diag) {
    core::ClientMsg diag = core::ClientMsg::WebRtcIce{sc.key, "diag:" + text};
    (void)co_await core::send_client_msg(*conn, diag);
  }
  if (!offerer.wait_connected(60s)) {
    event("error not connected");
    co_return 1;
  }
  event("connected");
  for (const auto& label : options.channels)
    if (offerer.wait_channel_open(label, 30s)) event("channel " + label);
  if (!sc.chat.empty()) offerer.send_text("chat", sc.chat);

  auto report_frames = [&](int n) {
    if (!offerer.wait_frames(n, 120s)) {
      event("error frames " + std::to_string(offerer.frames()));
      return false;
    }
    const auto [w, h] = offerer.picture_size();
    event("frames " + std::to_string(offerer.frames()) + " " + std::to_string(w) + "x" + std::to_string(h) +
          " pt=" + std::to_string(offerer.received_payload_type()));
    return true;
  };
  if (!report_frames(sc.frames)) co_return 1;
  if (!sc.offer_files.empty()) {
    for (std::size_t i = 0; i < sc.offer_files.size(); ++i) {
      std::ifstream in(sc.offer_files[i], std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      core::ClientMsg again = core::ClientMsg::WebRtcOffer{sc.key, text.str()};
      if (auto sent = co_await core::send_client_msg(*conn, again); !sent) {
        event("error " + core::fmt_core_error(sent.error()));
        co_return 1;
      }
      event("offer-file-sent " + std::to_string(i + 1));
    }
    const auto settle_end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < settle_end) (void)co_await core::next_gate_frame(*conn, 100ms);
  }
  // Once pictures arrive the target's capture runs, and with it what
  // answers input and display questions.
  for (const auto& [label, bytes] : sc.sends)
    if (offerer.send_binary(label, bytes)) event("sent " + label);

  if (sc.pli > 0) {
    for (int i = 0; i < sc.pli; ++i) {
      offerer.request_key_frame(i % 2 == 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(sc.pli_gap_ms));
    }
    event("pli-sent " + std::to_string(sc.pli));
  }
  if (sc.reoffer) {
    core::ClientMsg again = core::ClientMsg::WebRtcOffer{sc.key, offerer.create_reoffer()};
    (void)co_await core::send_client_msg(*conn, again);
    event("reoffered");
    // The old path stays in use.
    if (!report_frames(offerer.frames() + sc.frames)) co_return 1;
  }
  const auto hold_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(sc.hold_ms);
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < hold_end) {
    const auto msgs = offerer.messages();
    for (; seen < msgs.size(); ++seen) {
      const auto& m = msgs[seen];
      if (m.text)
        event("message " + m.label + " " + std::string(m.bytes.begin(), m.bytes.end()));
      else
        event("binary " + m.label + " " + to_hex(m.bytes));
    }
    (void)co_await core::next_gate_frame(*conn, 100ms);
  }
  event("done");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Scenario sc;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--gate")
      sc.gate = value();
    else if (a == "--key")
      sc.key = value();
    else if (a == "--frames")
      sc.frames = std::stoi(value());
    else if (a == "--pli")
      sc.pli = std::stoi(value());
    else if (a == "--pli-gap")
      sc.pli_gap_ms = std::stoi(value());
    else if (a == "--diag")
      sc.diag.push_back(value());
    else if (a == "--reoffer")
      sc.reoffer = true;
    else if (a == "--chat")
      sc.chat = value();
    else if (a == "--hold-ms")
      sc.hold_ms = std::stoi(value());
    else if (a == "--channel")
      sc.channels.push_back(value());
    else if (a == "--offer-file")
      sc.offer_files.push_back(value());
    else if (a == "--send") {
      const std::string v = value();
      const auto colon = v.find(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "--send wants LABEL:HEX\n");
        return 2;
      }
      sc.sends.emplace_back(v.substr(0, colon), from_hex(v.substr(colon + 1)));
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (sc.gate.empty() || sc.key.empty()) {
    std::fprintf(stderr, "--gate and --key are needed\n");
    return 2;
  }
  asio::io_context io;
  int rc = 1;
  asio::co_spawn(io, run(std::move(sc)), [&](std::exception_ptr e, int r) {
    rc = e ? 1 : r;
    if (e) event("error exception");
  });
  io.run();
  return rc;
}
