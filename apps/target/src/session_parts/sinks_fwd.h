#pragma once
// Names the session's two send interfaces for headers that only hold or pass
// a sink; code that sends through one or implements one includes
// session_parts/sinks.h.
namespace drovane::protocol {
class DataSink;
}  // namespace drovane::protocol

namespace drovane::target {

using protocol::DataSink;
class VideoSink;

}  // namespace drovane::target
