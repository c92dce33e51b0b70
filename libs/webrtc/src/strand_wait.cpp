/*
 * Lets a coroutine on the peer's strand await a webrtcbin promise. The promise's change callback
 * runs on a GStreamer thread and posts a set of a StrandEvent to the strand. run_promise waits for
 * that event with a time limit, then turns interruption, a missing reply or an error field into an
 * error text.
 */
#include "strand_wait.h"

#include <fmt/format.h>

namespace drovane::webrtc::detail {
namespace {

struct PromiseBox {
  Strand strand;
  std::shared_ptr<StrandEvent> event;
};

void on_promise_changed(GstPromise*, gpointer data) {
  CallbackBox<PromiseBox>::Use box(data);
  // The event is captured by shared_ptr, so it outlives the box and the waiting frame until the
  // posted handler runs.
  boost::asio::post(box->strand, [event = box->event] { event->set(); });
}

}  // namespace

boost::asio::awaitable<std::expected<PromiseRef, std::string>> run_promise(
    const Strand& strand, std::chrono::milliseconds limit, const std::function<void(GstPromise*)>& start) {
  auto event = std::make_shared<StrandEvent>(strand);
  auto* box = CallbackBox<PromiseBox>::create(PromiseBox{strand, event});
  PromiseRef promise(
      gst_promise_new_with_change_func(on_promise_changed, box, CallbackBox<PromiseBox>::release_notify));
  start(promise.get());
  // On time-out the promise is interrupted, so webrtcbin's later reply lands on a finished
  // promise.
  if (!co_await event->wait(limit)) {
    gst_promise_interrupt(promise.get());
    co_return std::unexpected(std::string("시간 초과"));
  }
  // After the event the promise has already changed, so this wait returns at once. Any result
  // other than a reply ends with an error.
  if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED)
    co_return std::unexpected(std::string("응답 없이 끝남"));
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err && err->message ? err->message : "오류";
    if (err) g_error_free(err);
    co_return std::unexpected(text);
  }
  co_return promise;
}

}  // namespace drovane::webrtc::detail
