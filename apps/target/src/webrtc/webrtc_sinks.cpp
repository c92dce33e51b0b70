#include "webrtc/webrtc_sinks.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "drovane/base/frame_trace.h"
#include "drovane/base/log.h"
#include "drovane/base/utf8.h"
#include "drovane/codec/sps.h"
#include "drovane/protocol/codec.h"
#include "drovane/webrtc/stats.h"
#include "files/file_service.h"

namespace drovane::target {

namespace asio = boost::asio;
using protocol::ChannelId;

namespace {

constexpr uint32_t kOpusFrameTicks = 960;          // 20 ms at 48 kHz
constexpr int32_t kAudioContinuationSlack = 4799;  // below 100 ms at 48 kHz

uint32_t clock_ticks(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now,
                     uint32_t rate) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  // A clock reading before the start counts as the start.
  const uint64_t elapsed = us > 0 ? static_cast<uint64_t>(us) : 0;
  return static_cast<uint32_t>(elapsed * rate / 1'000'000);
}

}  // namespace

WebRtcDataSink::WebRtcDataSink(std::shared_ptr<DataQueue> data, std::shared_ptr<AudioQueue> audio)
    : data_(std::move(data)), audio_(std::move(audio)) {}

WebRtcDataSink::~WebRtcDataSink() {
  data_->close();
  audio_->close();
}

void WebRtcDataSink::send(ChannelId channel, std::span<const uint8_t> message) {
  if (channel == ChannelId::Audio) {
    if (message.size() <= kAudioPrefixBytes) return;
    auto payload = message.subspan(kAudioPrefixBytes);
    (void)audio_->push(std::vector<uint8_t>(payload.begin(), payload.end()), payload.size() + kQueueEntryCost);
    return;
  }
  (void)data_->push(DataItem{protocol::channel_byte(channel), std::vector<uint8_t>(message.begin(), message.end())},
                    message.size() + kQueueEntryCost);
}

WebRtcVideoSink::WebRtcVideoSink(std::shared_ptr<VideoQueue> video) : video_(std::move(video)) {}

WebRtcVideoSink::~WebRtcVideoSink() { video_->close(); }

void WebRtcVideoSink::send_frame(uint32_t frame_number, std::span<const uint8_t> access_unit, bool key,
                                 uint32_t timestamp_ms) {
  (void)timestamp_ms;
  VideoItem item{
      key ? codec::rewrite_sps_vui(access_unit) : std::vector<uint8_t>(access_unit.begin(), access_unit.end()),
      frame_number, base::frame_tracer() ? base::trace_clock_ns() : 0};
  const std::size_t size = item.bytes.size();
  if (video_->push(std::move(item), size) != base::SendStatus::Sent) {
    // A lost key picture leaves the agent as stuck as a lost delta picture:
    // either way the next picture must be a key picture.
    keyframe_.store(true);
  }
}

void WebRtcVideoSink::send_parameter_sets(std::span<const uint8_t> parameter_sets) { (void)parameter_sets; }

OutgoingDataMessage prepare_data_message(DataItem item) {
  OutgoingDataMessage out;
  if (item.channel == protocol::channel_byte(ChannelId::Chat)) {
    out.label = std::string(protocol::channel_label(item.channel));
    out.text = true;
    const std::string text =
        base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(item.message.data()), item.message.size()));
    out.bytes.assign(text.begin(), text.end());
    return out;
  }
  out.label = std::string(protocol::channel_label(item.channel));
  out.bytes = std::move(item.message);
  return out;
}

std::expected<std::vector<std::vector<uint8_t>>, std::string> build_video_packets(
    webrtc::VideoRtpState& state, std::span<const uint8_t> access_unit, std::chrono::steady_clock::time_point now) {
  auto payloads = state.payloader.payload(access_unit);
  if (!payloads) return std::unexpected(payloads.error());
  const uint32_t timestamp = state.base_timestamp + clock_ticks(state.start, now, webrtc::kVideoClockRate);
  std::vector<std::vector<uint8_t>> packets;
  packets.reserve(payloads->size());
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    const uint16_t sequence = state.next_sequence++;
    packets.push_back(webrtc::build_rtp_packet(i + 1 == payloads->size(), sequence, timestamp, (*payloads)[i]));
  }
  return packets;
}

std::vector<uint8_t> build_audio_packet(webrtc::AudioRtpState& state, std::span<const uint8_t> payload,
                                        std::chrono::steady_clock::time_point now) {
  const uint32_t wall = state.base_timestamp + clock_ticks(state.start, now, webrtc::kAudioClockRate);
  uint32_t timestamp = wall;
  bool marker = true;
  if (state.continuation_valid &&
      static_cast<int32_t>(wall - state.continuation_timestamp) <= kAudioContinuationSlack) {
    timestamp = state.continuation_timestamp;
    marker = false;
  }
  const uint16_t sequence = state.next_sequence++;
  state.continuation_timestamp = timestamp + kOpusFrameTicks;
  state.continuation_valid = true;
  return webrtc::build_rtp_packet(marker, sequence, timestamp, payload);
}

std::optional<std::string> message_over_limit(const OutgoingDataMessage& message, std::uint64_t limit) {
  if (limit == 0 || message.bytes.size() <= limit) return std::nullopt;
  return fmt::format("(webrtc){} 메시지 {}바이트 > 브라우저 한도 {}바이트 → 보내지 않음", message.label,
                     message.bytes.size(), limit);
}

bool answer_too_large_instead(OutgoingDataMessage& message, std::uint64_t limit) {
  if (message.label != protocol::channel_label(protocol::channel_byte(ChannelId::File))) return false;
  auto refusal = oversized_answer_refusal(message.bytes, limit);
  if (!refusal || (limit != 0 && refusal->size() > limit)) return false;
  message.bytes = std::move(*refusal);
  return true;
}

namespace {

// Waits until the channel has room for the next message (or is no longer
// open, when the send fails as it would anyway); false when it stayed full
// for the whole limit.
asio::awaitable<bool> wait_for_room(webrtc::DataChannel& channel) {
  if (channel.buffered_amount() <= kChannelBufferHigh) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kChannelDrainLimit;
  while (channel.is_open() && channel.buffered_amount() > kChannelBufferHigh) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kChannelDrainPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> webrtc_data_send_task(std::shared_ptr<DataQueue> queue,
                                            std::shared_ptr<webrtc::WebRtcPeer> peer) {
  while (auto item = co_await queue->pop()) {
    OutgoingDataMessage out = prepare_data_message(std::move(*item));
    std::shared_ptr<webrtc::DataChannel> channel = peer->data_channel(out.label);
    if (!channel) continue;
    // Over the browser's limit the stack would refuse it without a word.
    if (auto refused = message_over_limit(out, channel->max_message_size())) {
      base::debug_log("main", *refused);
      if (!answer_too_large_instead(out, channel->max_message_size())) continue;
    }
    if (!co_await wait_for_room(*channel)) {
      base::debug_log("main",
                      fmt::format("(webrtc){} 채널에 {}바이트가 {}초 넘게 안 나감 → {}바이트 메시지 버림", out.label,
                                  channel->buffered_amount(), kChannelDrainLimit.count(), out.bytes.size()));
      continue;
    }
    // The stack refuses a send on a channel that is not open; such a message
    // is lost like any other the road cannot deliver.
    if (out.text)
      (void)channel->send_text(std::string_view(reinterpret_cast<const char*>(out.bytes.data()), out.bytes.size()));
    else
      (void)channel->send_binary(out.bytes);
  }
}

asio::awaitable<void> webrtc_audio_write_task(std::shared_ptr<AudioQueue> queue,
                                              std::shared_ptr<webrtc::WebRtcPeer> peer) {
  while (auto payload = co_await queue->pop()) {
    auto packet = peer->with_audio_rtp_state(
        [&](webrtc::AudioRtpState& st) { return build_audio_packet(st, *payload, std::chrono::steady_clock::now()); });
    (void)peer->write_audio_rtp(packet);
  }
}

asio::awaitable<void> webrtc_video_write_task(std::shared_ptr<VideoQueue> queue,
                                              std::shared_ptr<webrtc::WebRtcPeer> peer) {
  webrtc::WebRtcStats& stats = *peer->stats();
  while (auto unit = co_await queue->pop()) {
    base::FrameTracer* const tracer = base::frame_tracer();
    const int64_t popped = tracer ? base::trace_clock_ns() : 0;
    auto packets = peer->with_video_rtp_state([&](webrtc::VideoRtpState& st) {
      return build_video_packets(st, unit->bytes, std::chrono::steady_clock::now());
    });
    if (!packets) continue;
    if (tracer)
      if (const auto header = webrtc::read_rtp_header(packets->front()))
        tracer->packetized(unit->number, unit->queued_ns, popped, base::trace_clock_ns(),
                           static_cast<uint32_t>(packets->size()), header->timestamp);
    stats.frames_sent.fetch_add(1, std::memory_order_relaxed);
    stats.bytes_sent.fetch_add(unit->bytes.size(), std::memory_order_relaxed);
    const std::size_t written = peer->write_video_rtp(*packets);
    stats.packets_sent.fetch_add(written, std::memory_order_relaxed);
    stats.write_failures.fetch_add(packets->size() - written, std::memory_order_relaxed);
    if (tracer) tracer->written(unit->number, base::trace_clock_ns());
  }
}

std::shared_ptr<WebRtcDataSink> start_webrtc_data_sink(const asio::any_io_executor& runtime,
                                                       std::shared_ptr<webrtc::WebRtcPeer> peer) {
  auto data = DataQueue::create(asio::make_strand(runtime), SIZE_MAX, kDataQueueBytes);
  auto audio = AudioQueue::create(asio::make_strand(runtime), SIZE_MAX, kAudioQueueBytes);
  asio::co_spawn(data->strand(), webrtc_data_send_task(data, peer), asio::detached);
  asio::co_spawn(audio->strand(), webrtc_audio_write_task(audio, peer), asio::detached);
  return std::make_shared<WebRtcDataSink>(std::move(data), std::move(audio));
}

std::unique_ptr<WebRtcVideoSink> start_webrtc_video_sink(const asio::any_io_executor& runtime,
                                                         std::shared_ptr<webrtc::WebRtcPeer> peer) {
  auto video = VideoQueue::create(asio::make_strand(runtime), kVideoQueueItems, SIZE_MAX);
  asio::co_spawn(video->strand(), webrtc_video_write_task(video, std::move(peer)), asio::detached);
  return std::make_unique<WebRtcVideoSink>(std::move(video));
}

}  // namespace drovane::target
