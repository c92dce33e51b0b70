// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "settings/account_requests.h"

#include <functional>

#include <fmt/format.h>

#include "drovane/core/errors.h"
#include "drovane/core/gate_reading.h"

namespace drovane::service {
namespace asio = boost::asio;
using core::ClientMsg;
using core::CoreError;
using core::ServerMsg;
using Clock = std::chrono::steady_clock;

namespace {

// A login_failed carries a locked flag: locked maps to a Locked error and anything else to
// Rejected, both keeping the gate's reason text as is.
CoreError login_failed_error(const ServerMsg::LoginFailed& f) {
  return f.locked ? CoreError::locked(f.reason) : CoreError::rejected(f.reason);
}

// What one gate message means to a wait: its result, or nothing (dropped).
template <class T>
using Pick = std::function<std::optional<std::expected<T, CoreError>>(const ServerMsg&)>;

// Reads the gate's messages until `pick` takes one, within one deadline for
// the whole wait.
template <class T>
asio::awaitable<std::expected<T, CoreError>> await_answer(core::GateConnection& conn, std::chrono::milliseconds limit,
                                                          std::string timeout_text, Pick<T> pick) {
  // The deadline is fixed once, before the loop, so dropped messages do not extend the wait: with
  // a 15000 ms limit the wait ends 15 s after it began, however many unrelated messages arrive.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    core::GateEvent ev = co_await core::next_server_msg(conn, deadline);
    // A timeout becomes a Signaling error carrying the caller's text, such as "login timeout".
    if (ev.kind == core::GateEvent::TimedOut) co_return std::unexpected(CoreError::signaling(timeout_text));
    if (ev.kind == core::GateEvent::Ended) co_return std::unexpected(ev.end_error());
    // Events that are neither a timeout, an end nor a message are skipped, and the wait goes on.
    if (ev.kind != core::GateEvent::Message) continue;
    // When pick returns nothing, the message is dropped and reading continues; any value it
    // returns, an error included, ends the wait.
    if (auto picked = pick(*ev.message)) co_return std::move(*picked);
  }
}

// One try at one gate: connect, send, wait.
template <class T>
asio::awaitable<std::expected<T, CoreError>> ask_gate(std::string url, ClientMsg request,
                                                      std::chrono::milliseconds limit, std::string timeout_text,
                                                      Pick<T> pick) {
  // A failed connect or send returns its CoreError unchanged. The wait starts only after the
  // request went out on this same connection.
  auto conn = co_await core::open_gate_connection(std::move(url));
  if (!conn) co_return std::unexpected(conn.error());
  auto sent = co_await core::send_client_msg(*conn, request);
  if (!sent) co_return std::unexpected(sent.error());
  co_return co_await await_answer<T>(*conn, limit, std::move(timeout_text), std::move(pick));
}

// The hosts in order, never in parallel; each try's connection is closed
// when the try ends.
template <class T>
asio::awaitable<std::expected<std::pair<T, std::string>, CoreError>> walk_gates(
    const std::vector<std::string>& gates, std::uint16_t port, const ClientMsg& request,
    std::chrono::milliseconds limit, const std::string& timeout_text, const Pick<T>& pick) {
  // This is the result when `gates` is empty. Otherwise it is replaced by each error that lets the
  // walk go on, so the caller sees the last host's failure.
  CoreError last = CoreError::signaling("물어볼 진입점이 없음");
  for (const auto& host : gates) {
    // Named, not temporaries: g++ 12 mishandles temporaries with destructors
    // inside co_await expressions.
    std::string url = fmt::format("wss://{}:{}", host, port);
    // These are fresh copies per host because ask_gate takes its arguments by value and moves
    // them, and the request, timeout text and pick must stay intact for the next host.
    ClientMsg msg = request;
    std::string timeout = timeout_text;
    Pick<T> p = pick;
    auto r = co_await ask_gate<T>(std::move(url), std::move(msg), limit, std::move(timeout), std::move(p));
    // Success pairs the answer with the host that gave it.
    if (r) co_return std::pair<T, std::string>{std::move(*r), host};
    // An error that walk_goes_on_after refuses ends the walk at once. With hosts A and B, an error
    // from A of that kind means B is never asked.
    if (!core::walk_goes_on_after(r.error())) co_return std::unexpected(std::move(r.error()));
    last = std::move(r.error());
  }
  co_return std::unexpected(std::move(last));
}

// LoginOk and LoginOtpRequired become answers, and LoginFailed and Error become errors. Any other
// message returns nothing, so await_answer keeps waiting for it.
std::optional<LoginOutcome> pick_login(const ServerMsg& m) {
  if (auto* ok = m.get_if<ServerMsg::LoginOk>()) return LoginOutcome(*ok);
  if (auto* otp = m.get_if<ServerMsg::LoginOtpRequired>()) return LoginOutcome(*otp);
  if (auto* f = m.get_if<ServerMsg::LoginFailed>()) return LoginOutcome(std::unexpected(login_failed_error(*f)));
  if (auto* e = m.get_if<ServerMsg::Error>()) return LoginOutcome(std::unexpected(CoreError::rejected(e->reason)));
  return std::nullopt;
}

// Gates and request are taken by value so they live in this coroutine frame while walk_gates,
// which takes them by reference, is suspended.
asio::awaitable<std::expected<AnsweredLogin, CoreError>> login_walk(std::vector<std::string> gates, std::uint16_t port,
                                                                    ClientMsg request,
                                                                    std::chrono::milliseconds limit) {
  const std::string timeout = "login timeout";
  const Pick<LoginAnswer> pick(pick_login);
  // walk_gates yields the answer paired with its host, which is repackaged as AnsweredLogin.
  auto r = co_await walk_gates<LoginAnswer>(gates, port, request, limit, timeout, pick);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return AnsweredLogin{std::move(r->first), std::move(r->second)};
}

}  // namespace

// The request was already sent on `conn` by the caller: there is no connect, no send and no host
// walk here, only the wait.
asio::awaitable<LoginOutcome> login_with_timeout(core::GateConnection& conn, std::chrono::milliseconds limit) {
  std::string timeout = "login timeout";
  Pick<LoginAnswer> pick(pick_login);
  co_return co_await await_answer<LoginAnswer>(conn, limit, std::move(timeout), std::move(pick));
}

// There is a single url and no walk: install_check_task passes the host that answered the login.
asio::awaitable<std::expected<DeviceList, CoreError>> fetch_device_list(std::string url, std::string login_id,
                                                                        std::string password,
                                                                        std::chrono::milliseconds limit) {
  const ClientMsg request = ClientMsg::DeviceList{std::move(login_id), std::move(password)};
  // The result's devices and limit are copied into a DeviceList. Error and LoginFailed end the
  // wait as errors; other messages are dropped.
  Pick<DeviceList> pick = [](const ServerMsg& m) -> std::optional<std::expected<DeviceList, CoreError>> {
    if (auto* list = m.get_if<ServerMsg::DeviceListResult>()) return DeviceList{list->devices, list->device_limit};
    if (auto* e = m.get_if<ServerMsg::Error>()) return std::unexpected(CoreError::rejected(e->reason));
    if (auto* f = m.get_if<ServerMsg::LoginFailed>()) return std::unexpected(login_failed_error(*f));
    return std::nullopt;
  };
  std::string timeout = "device_list timeout";
  co_return co_await ask_gate<DeviceList>(std::move(url), request, limit, std::move(timeout), std::move(pick));
}

asio::awaitable<std::expected<AnsweredLogin, CoreError>> account_login_task(std::vector<std::string> gates,
                                                                            std::uint16_t port, std::string login_id,
                                                                            std::string password,
                                                                            std::string device_token,
                                                                            std::chrono::milliseconds limit) {
  // The stored device token goes with the login.
  ClientMsg request = ClientMsg::Login{std::move(login_id), std::move(password), std::move(device_token)};
  co_return co_await login_walk(std::move(gates), port, std::move(request), limit);
}

asio::awaitable<std::expected<AnsweredLogin, CoreError>> verify_otp_task(std::vector<std::string> gates,
                                                                         std::uint16_t port, std::string login_id,
                                                                         std::string password, std::string code,
                                                                         std::string device_name, std::string device_id,
                                                                         std::chrono::milliseconds limit) {
  // The code is sent with this device's name and id; the true flag and "daemon" are fixed and sent
  // on every verification.
  ClientMsg request = ClientMsg::VerifyOtp{std::move(login_id),    std::move(password), std::move(code), true, "daemon",
                                           std::move(device_name), std::move(device_id)};
  co_return co_await login_walk(std::move(gates), port, std::move(request), limit);
}

asio::awaitable<std::expected<std::string, CoreError>> rename_device_task(std::vector<std::string> gates,
                                                                          std::uint16_t port, std::string login_id,
                                                                          std::string password, std::string device_id,
                                                                          std::string alias,
                                                                          std::chrono::milliseconds limit) {
  const ClientMsg request =
      ClientMsg::RenameDevice{std::move(login_id), std::move(password), std::move(device_id), std::move(alias)};
  // Renamed is an empty marker: only success matters to the walk, and the result handed back is
  // the host.
  struct Renamed {};
  Pick<Renamed> pick = [](const ServerMsg& m) -> std::optional<std::expected<Renamed, CoreError>> {
    if (auto* r = m.get_if<ServerMsg::DeviceRenamed>()) {
      // When ok is false the error is Rejected, with the gate's reason or a fixed text when the
      // gate gave none.
      if (r->ok) return Renamed{};
      return std::unexpected(CoreError::rejected(r->reason.value_or("이름 변경 실패")));
    }
    if (auto* e = m.get_if<ServerMsg::Error>()) return std::unexpected(CoreError::rejected(e->reason));
    if (auto* f = m.get_if<ServerMsg::LoginFailed>()) return std::unexpected(login_failed_error(*f));
    return std::nullopt;
  };
  const std::string timeout = "rename_device timeout";
  auto r = co_await walk_gates<Renamed>(gates, port, request, limit, timeout, pick);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Only the host is returned; the Renamed marker is discarded.
  co_return std::move(r->second);
}

}  // namespace drovane::service
