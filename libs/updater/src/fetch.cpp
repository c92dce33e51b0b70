/*
 * Downloads one HTTP or HTTPS URL into memory with libcurl, bounded by a byte cap and by connect,
 * overall and low-speed timeouts. fetch_update_url initializes curl once, then takes a proxy from
 * the environment through proxy_from_environment, which keeps only values is_acceptable_proxy
 * accepts. It then runs the transfer with on_header and on_body sharing one Transfer record. That
 * record tells whether the cap was crossed and whether a final response's body had begun, and the
 * failure message is chosen from it. Server-supplied error text is shortened with cut_peer_text
 * before it is returned.
 */
#include "drovane/updater/fetch.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "drovane/base/text.h"

namespace drovane::updater {
namespace {

// curl_global_init is not thread-safe: call_once makes the first caller run it while any
// concurrent caller waits for it to finish.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by both callbacks for one transfer; fetch_update_url reads over_cap and
// body_started after curl_easy_perform returns.
struct Transfer {
  std::string body;
  std::uint64_t cap = 0;
  bool over_cap = false;
  bool body_started = false;  // the final response's headers are complete
  CURL* curl = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl hands the header callback one header line per call, so the blank line that ends a
  // header block arrives as its own call.
  const std::size_t len = size * n;
  // The blank line ends one response's headers; a redirect's or an interim
  // response's headers are followed by more.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // Only a 2xx code marks the start; after a 301 then a 200, the first blank line leaves the
    // flag unset and the second sets it.
    if (code >= 200 && code < 300) t->body_started = true;
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Any body bytes mean the headers are past, even when no 2xx blank line was seen.
  t->body_started = true;
  // With cap 100 and 90 bytes held, a 10-byte chunk fits exactly but an 11-byte one trips the cap;
  // returning a count other than len makes curl abort.
  if (t->body.size() + len > t->cap) {
    t->over_cap = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

std::string url_part(CURLU* u, CURLUPart part) {
  char* s = nullptr;
  // Any failure or absent part yields an empty string; curl's allocated copy is freed after
  // copying.
  if (curl_url_get(u, part, &s, 0) != CURLUE_OK || s == nullptr) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

}  // namespace

bool is_acceptable_proxy(std::string_view value) {
  if (value.empty()) return false;
  std::string v(value);
  if (v.find("://") == std::string::npos) v = "http://" + v;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets the parser take any scheme, so only the list below decides which
  // ones pass.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, v.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 6> schemes = {"http",    "https",  "socks4",
                                                              "socks4a", "socks5", "socks5h"};
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return false;
  return !url_part(u.get(), CURLUPART_HOST).empty();
}

std::optional<std::string> proxy_from_environment() {
  static constexpr std::array<const char*, 6> names = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                       "https_proxy", "HTTP_PROXY", "http_proxy"};
  // The first acceptable value in this order wins; an unacceptable one is skipped rather than
  // ending the search.
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && is_acceptable_proxy(v)) return std::string(v);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> fetch_update_url(const std::string& url, std::uint64_t cap,
                                                         std::optional<std::chrono::milliseconds> timeout,
                                                         const FetchOptions& options) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(fmt::format("{} 받기 실패: HTTP 클라이언트를 만들 수 없음", url));
  CURL* c = curl.get();
  Transfer t;
  t.cap = cap;
  t.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::chrono::milliseconds connect = kConnectTimeout;
  // The connect limit never exceeds the overall timeout; with a 2000 ms timeout and a larger
  // constant, connect gets 2000 ms.
  if (timeout) connect = std::min(connect, *timeout);
  // An empty proxy string makes curl ignore its own reading of the proxy
  // variables, whose order differs from ours.
  const std::string proxy = proxy_from_environment().value_or("");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUpdaterUserAgent).c_str());  // curl keeps a copy
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  if (timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  // Abandons a transfer averaging under 1 byte per second for kReadTimeout's count taken as
  // seconds.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kReadTimeout.count()));
  // Status 400 and above becomes CURLE_HTTP_RETURNED_ERROR instead of a success carrying the error
  // page.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which matters when several threads fetch.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 8192L);
  // Lets curl refuse a body whose announced size already exceeds the cap; clamping keeps a huge
  // cap from turning negative in the signed curl_off_t.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(cap, INT64_MAX)));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return std::move(t.body);
  // Crossing the cap while streaming and an announced oversize both give the same size message.
  if (t.over_cap || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(fmt::format("{}: {}바이트보다 큼", url, cap));
  // curl's text can quote what the server sent (a redirect's target).
  std::string error = base::cut_peer_text(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // For HTTP errors only the status number is reported, not curl's text.
    error = fmt::format("HTTP 상태 {}", code);
    return std::unexpected(fmt::format("{} 받기 실패: {}", url, error));
  }
  // A failure after the body began gets the shorter form, without the prefix used for failures
  // before any body.
  if (t.body_started) return std::unexpected(fmt::format("{}: {}", url, error));
  return std::unexpected(fmt::format("{} 받기 실패: {}", url, error));
}

}  // namespace drovane::updater
