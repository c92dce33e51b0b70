#pragma once
// Names base::Channel for headers that only hold or pass channels; code that
// sends, receives or makes one includes drovane/base/channel.h.
namespace drovane::base {
template <typename T>
class Channel;
}  // namespace drovane::base
