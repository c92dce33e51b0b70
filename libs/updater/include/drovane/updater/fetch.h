#pragma once
// One GET from the update server.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drovane::updater {

inline constexpr std::string_view kUpdaterUserAgent = "Drovane-Updater/0.1.0";
inline constexpr long kMaxRedirects = 5;
inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};
inline constexpr std::chrono::seconds kReadTimeout{60};

struct FetchOptions {
  // Certificate authorities to trust instead of the system's (a PEM file);
  // tests serve HTTPS with a throwaway authority. The server's certificate and
  // name are always verified.
  std::optional<std::filesystem::path> ca_file;
};

// The proxy to use: the first of ALL_PROXY, all_proxy, HTTPS_PROXY,
// https_proxy, HTTP_PROXY, http_proxy that is set and reads as a proxy
// address (http, https, socks4, socks4a, socks5 or socks5h with a host; a
// value without a scheme is an http proxy). Nothing means a direct connection.
std::optional<std::string> proxy_from_environment();
bool is_acceptable_proxy(std::string_view value);

// GETs `url` (http or https only, also after a redirect; at most 5 redirects)
// and returns the body. The error texts are:
//   "{url} 받기 실패: {error}"  the transfer failed before the body, or a final status of 400 or above
//   "{url}: {error}"            reading the body failed
//   "{url}: {cap}바이트보다 큼"  the body is longer than `cap`
// `timeout`, when given, bounds the whole request, and the connection time-out
// becomes the smaller of 15 s and it; a read that brings nothing for 60 s
// fails the transfer.
std::expected<std::string, std::string> fetch_update_url(const std::string& url, std::uint64_t cap,
                                                         std::optional<std::chrono::milliseconds> timeout,
                                                         const FetchOptions& options = {});

}  // namespace drovane::updater
