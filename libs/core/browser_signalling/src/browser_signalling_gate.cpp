#include "drovane/core/browser_signalling.h"
#include "drovane/core/errors.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The signalling on a real gate connection. A unit of its own: the signalling
// itself (and what tests it on a scripted link) does not link the gate client.
namespace drovane::core {

namespace asio = boost::asio;

namespace {

class GateLink final : public SignallingLink {
 public:
  explicit GateLink(GateConnection& conn) : conn_(conn) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<std::expected<void, CoreError>> send(ClientMsg msg) override {
    co_return co_await send_client_msg(conn_, msg);
  }
  asio::awaitable<GateRead> next(std::chrono::milliseconds limit) override {
    co_return co_await next_gate_frame(conn_, limit);
  }

 private:
  GateConnection& conn_;
};

}  // namespace

asio::awaitable<std::expected<void, CoreError>> run_browser_signalling(BrowserSignallingParams params) {
  auto conn = co_await connect_gate_socket(params.signal_url);
  if (!conn) co_return std::unexpected(conn.error());
  GateLink link(*conn);
  co_return co_await run_browser_signalling_on(link, std::move(params));
}

}  // namespace drovane::core
