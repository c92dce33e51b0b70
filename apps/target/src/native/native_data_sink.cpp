/*
 * Puts each message, led by its channel byte, on the shared secure stream under the 16 MiB backlog
 * limit.
 */
#include "native/native_data_sink.h"

namespace drovane::target {

NativeDataSink::NativeDataSink(std::shared_ptr<transport::SecureStream> stream) : stream_(std::move(stream)) {}

void NativeDataSink::send(protocol::ChannelId channel, std::span<const uint8_t> message) {
  (void)stream_->send(protocol::channel_byte(channel), message, kDataSinkBacklogLimit);
}

}  // namespace drovane::target
