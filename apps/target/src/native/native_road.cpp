/*
 * The native road's data sink and receive path in their sealing form. The sink seals each message
 * with the Noise channel and counts it onto the outgoing queue. The receive loop routes opened
 * messages by channel: it answers control and chat itself, and hands input, file and clipboard
 * bytes to their routes. Silence past the limit calls end_session_and_exit.
 */
#include "native/native_road.h"

#include <thread>

#include <fmt/format.h>

#include "drovane/protocol/codec.h"
#include "session/chat.h"
#include "session/exit.h"
#include "shell/app_log.h"

namespace drovane::target {

using namespace drovane::protocol;

NativeDataSink::NativeDataSink(std::shared_ptr<transport::NoiseChannel> noise,
                               transport::CountedQueue queue)
    : noise_(std::move(noise)), queue_(std::move(queue)) {}

void NativeDataSink::send(ChannelId channel, std::span<const uint8_t> message) {
  // A queue with no pending_bytes counter is never throttled. The comparison is strict: with
  // exactly 16 MiB pending the message still goes, and with one byte more it is dropped.
  if (queue_.pending_bytes && queue_.pending_bytes->load(std::memory_order_relaxed) > kDataSinkBacklogLimit) return;
  (void)transport::seal_and_enqueue(*noise_, queue_, channel_byte(channel), message);
}

void handle_native_packet(const NativeReceiveInputs& in, std::span<const uint8_t> sealed) {
  auto opened = in.stream->open(sealed);
  if (opened) handle_native_message(in, *opened);
}

void handle_native_message(const NativeReceiveInputs& in, std::span<const uint8_t> opened) {
  if (opened.empty()) return;
  const uint8_t channel = opened[0];
  const std::span<const uint8_t> message = opened.subspan(1);
  switch (static_cast<ChannelId>(channel)) {
    case ChannelId::Input:
      if (in.route_input) in.route_input(message);
      break;
    case ChannelId::Control: {
      // The reply callback sends on this same sink. With no sink the control message is still
      // handled and its replies are skipped.
      DataSink* sink = in.sink.get();
      handle_control_message(message, *in.control, *in.agent_info,
                             [sink](const ControlMsg& reply) {
                               if (sink) send_control_message(*sink, reply);
                             });
      break;
    }
    case ChannelId::Chat:
      // Chat is only taken in when a sink exists to acknowledge it on; otherwise the message is
      // dropped unread.
      if (in.sink) receive_native_chat_message(message, *in.sink, *in.chat_inbox);
      break;
    case ChannelId::File:
      if (in.route_file) in.route_file(message);
      break;
    case ChannelId::Clip:
      if (in.route_clip) in.route_clip(message);
      break;
    default:
      break;  // video channels and audio are never sent to the target app
  }
}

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
  const auto silent = std::chrono::duration_cast<std::chrono::seconds>(in.stream->silence(now)).count();
  if (silent > kSilenceLimitSeconds) {
    app_debug_log("main", "(session_unix)상담원 UDP 무수신 → 종료");
    return true;
  }
  return false;
}

void native_receive_loop(NativeReceiveInputs in) {
  for (;;) {
    // The loop has no stop condition; once silence passes the limit, end_session_and_exit is
    // called from this thread.
    if (native_receive_round(in)) end_session_and_exit();
  }
}

void native_receive_thread_entry(NativeReceiveInputs in) { native_receive_loop(std::move(in)); }

}  // namespace drovane::target
