// The gate connection over TLS ("wss"): the websocket templates instantiated
// for the TLS stream, in a unit of their own.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "gate_connection_ws.h"

namespace drovane::core::gate_detail {

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <>
net::awaitable<error_code> secure_handshake<TlsWs>(TlsWs& ws, const ParsedUrl& u) {
  SSL* ssl_handle = ws.next_layer().native_handle();
  error_code addr_ec;
  net::ip::make_address(u.host, addr_ec);
  if (addr_ec) {
    // A name: sent as SNI and checked against the certificate.
    SSL_set_tlsext_host_name(ssl_handle, u.host.c_str());
    SSL_set1_host(ssl_handle, u.host.c_str());
  } else {
    // An IP literal: no SNI; the certificate must name the address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), u.host.c_str());
  }
  error_code ec;
  co_await ws.next_layer().async_handshake(net::ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
  co_return ec;
}

net::awaitable<OpenedStream> open_tls_stream(tcp::endpoint ep, const ParsedUrl& u,
                                             std::shared_ptr<net::ssl::context> ctx,
                                             std::chrono::steady_clock::time_point connect_until) {
  return open_stream<TlsWs>(ep, u, std::move(ctx), connect_until);
}

}  // namespace drovane::core::gate_detail
