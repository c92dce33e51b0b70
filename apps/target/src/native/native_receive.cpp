/*
 * Pulls opened messages off the secure stream and passes each to the session's route by its
 * leading channel byte. Between messages it watches how long the agent has been silent.
 * native_receive_round does one wait-and-check; the loop repeats it until stopped, or until
 * silence passes the limit, then calls on_silence once and returns.
 */
#include "native/native_receive.h"

#include <thread>

#include <fmt/format.h>

#include "drovane/protocol/codec.h"
#include "log/app_log.h"

namespace drovane::target {

using namespace drovane::protocol;

namespace {

void handle_native_message(const NativeReceiveInputs& in, std::span<const uint8_t> opened) {
  // The first byte is the channel, so an empty message has none; without a route there is nowhere
  // to deliver.
  if (opened.empty() || !in.route) return;
  in.route(static_cast<ChannelId>(opened[0]), opened.subspan(1));
}

}  // namespace

bool native_receive_round(const NativeReceiveInputs& in) {
  std::vector<uint8_t> message;
  switch (in.stream->receive(std::chrono::steady_clock::now() + kReceiveWait, message)) {
    case transport::ReceiveStatus::Message:
      handle_native_message(in, message);
      return false;
    case transport::ReceiveStatus::Unopened:
      return false;
    case transport::ReceiveStatus::Closed:
      std::this_thread::sleep_for(kClosedQueuePoll);
      break;
    case transport::ReceiveStatus::Timeout:
      break;
  }

  const auto now = in.now ? in.now() : std::chrono::steady_clock::now();
  // Truncated to whole seconds: 19.9 s of silence gives 19, which is not above the limit, while
  // 20.0 s gives 20, which ends the session.
  const auto silent = std::chrono::duration_cast<std::chrono::seconds>(in.stream->silence(now)).count();
  if (silent > kNativeAgentSilenceSeconds) {
    app_debug_log("main", "(session_unix)상담원 UDP 무수신 → 종료");
    return true;
  }
  return false;
}

void native_receive_loop(NativeReceiveInputs in, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (native_receive_round(in)) {
      if (in.on_silence) in.on_silence();
      return;
    }
  }
}

void native_receive_thread_entry(NativeReceiveInputs in, std::stop_token stop) {
  native_receive_loop(std::move(in), std::move(stop));
}

}  // namespace drovane::target
