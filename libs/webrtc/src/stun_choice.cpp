// Which of the configured STUN servers the ICE agent gets: it takes only one,
// and one that does not answer costs every gathering its retransmissions
// while a working one further down the list goes unused.
#include <map>
#include <mutex>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "drovane/base/webrtc_traces.h"
#include "drovane/transport/stun.h"
#include "drovane/transport/udp_util.h"
#include "drovane/webrtc/ice_config.h"

namespace drovane::webrtc {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// The addresses of STUN servers' names answered before, kept for the life of
// the process: a target app lives for one session, whose later connections
// (the browser starting over) would otherwise wait for a slow name server
// again each time. Only answers are kept; a lookup that failed is made again.
class AnsweredNames {
 public:
  std::optional<udp::endpoint> find(const std::string& host_port) {
    std::lock_guard lk(mu_);
    const auto it = addresses_.find(host_port);
    if (it == addresses_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& host_port, const udp::endpoint& address) {
    std::lock_guard lk(mu_);
    addresses_.insert_or_assign(host_port, address);
  }

 private:
  std::mutex mu_;
  std::map<std::string, udp::endpoint> addresses_;
};

AnsweredNames& answered_names() {
  // Never destroyed: a probe may still run on a thread the exit leaves.
  static auto* names = new AnsweredNames;
  return *names;
}

// The server's address: an answer of before, else a lookup off this strand
// (the peer's handlers go on meanwhile) for as long as the resolver may take.
asio::awaitable<std::expected<udp::endpoint, boost::system::error_code>> server_address(std::string host_port) {
  if (auto known = answered_names().find(host_port)) co_return *known;
  auto found = co_await transport::resolve_in_time(host_port);
  if (found && !transport::parse_socket_addr(host_port)) answered_names().keep(host_port, *found);
  co_return found;
}

}  // namespace

asio::awaitable<std::optional<StunServer>> first_answering_stun_server(std::vector<StunServer> servers,
                                                                       std::chrono::milliseconds wait) {
  if (servers.empty()) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  for (auto& server : servers) {
    // A slow name delays the server's question, not its answer's time.
    const auto address = co_await server_address(server.host_port);
    if (!address) {
      const std::string why = transport::lookup_error_text(address.error());
      base::append_webrtc_state_log(
          fmt::format("STUN 서버 응답 없음: {} ({})", server.url,
                      address.error() == asio::error::timed_out ? why : fmt::format("이름 풀이: {}", why)));
      continue;
    }
    // A fresh socket per server: a late answer of the one before cannot be
    // taken for this one's.
    udp::socket sock(executor);
    boost::system::error_code ec;
    sock.open(udp::v4(), ec);
    if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) {
      base::append_webrtc_state_log(fmt::format("STUN 확인 소켓 실패: {}", ec.message()));
      co_return std::nullopt;
    }
    auto mapped = co_await transport::stun_binding_to(sock, *address, server.host_port, wait);
    if (mapped) {
      base::append_webrtc_state_log(
          fmt::format("STUN 서버: {} (응답 {}:{})", server.url, mapped->address().to_string(), mapped->port()));
      // The ICE agent gets the address that answered, not the name, which
      // it would look up once more by itself while the gathering runs.
      server.uri = fmt::format("stun://{}", transport::format_addr(*address));
      co_return std::move(server);
    }
    base::append_webrtc_state_log(fmt::format("STUN 서버 응답 없음: {} ({})", server.url, mapped.error()));
  }
  base::append_webrtc_state_log("STUN 서버 없음: 호스트 후보만");
  co_return std::nullopt;
}

}  // namespace drovane::webrtc
