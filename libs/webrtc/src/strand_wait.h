#pragma once
// Waiting on the stack with a deadline, on a strand: a one-shot event that a
// GStreamer thread sets through a post, and a webrtcbin promise built on it.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gst_util.h"

namespace drovane::webrtc::detail {

// The peer's strand (WebRtcPeer::strand()).
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// Used only on its strand: `set` and `wait` never run at the same time, so
// the flag needs no lock, and a set that comes first is never missed.
class StrandEvent {
 public:
  explicit StrandEvent(const Strand& strand) : timer_(strand) {}
  void set() {
    fired_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }
  // True when the event came before `limit` passed.
  boost::asio::awaitable<bool> wait(std::chrono::milliseconds limit) {
    if (fired_) co_return true;
    timer_.expires_after(limit);
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return fired_;
  }

 private:
  boost::asio::steady_timer timer_;
  bool fired_ = false;
};

// Runs one webrtcbin action that answers through a promise; `start` emits it.
// Gives the replied promise, or an error text on time-out, interruption or an
// "error" field in the reply.
boost::asio::awaitable<std::expected<PromiseRef, std::string>> run_promise(
    const Strand& strand, std::chrono::milliseconds limit, const std::function<void(GstPromise*)>& start);

}  // namespace drovane::webrtc::detail
