// Downloads from the loopback update server, over HTTP, HTTPS with a test CA
// and through a loopback proxy.
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "drovane/updater/fetch.h"
#include "fixtures/update_fixtures.h"

using namespace drovane::updater;
using namespace drovane::updater::testing;
using namespace std::chrono_literals;

namespace {

// Every proxy variable, in both cases, that the fetch code could read; clearing all of them keeps
// the machine's settings from changing where requests go.
constexpr const char* kProxyVars[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                      "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};

// Every test starts without proxy variables and leaves none behind.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxies();
    write_file(root_ / "update-mac.json", "{\"hello\": \"update\"}");
    std::string big(300'000, '\0');
    // A pattern that varies along the file and includes NUL bytes, so a cut, shifted or
    // text-mangled body cannot compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    write_file(root_ / "big.bin", big);
    big_ = big;
  }
  void TearDown() override { clear_proxies(); }
  static void clear_proxies() {
    for (const char* v : kProxyVars) unsetenv(v);
  }

  TempDir root_{"fetch-root"};
  std::string big_;
};

}  // namespace

// The 1 << 20 cap (1048576 bytes) is well above the 300000-byte file. The server records each
// request, so its path and user agent can be checked.
TEST_F(FetchTest, GetsTheBodyWithTheUpdaterUserAgent) {
  UpdateServer server({root_.path()});
  auto r = fetch_update_url(server.url("big.bin"), 1 << 20, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, big_);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/big.bin");
  EXPECT_EQ(reqs[0]["user_agent"], "Drovane-Updater/0.1.0");
}

// Each URL is fetched with its cap. An empty error means success, and an error ending in '*' is
// compared only up to the '*', because transport error text varies.
TEST_F(FetchTest, ErrorTable) {
  UpdateServer server({root_.path()});
  struct Case {
    std::string name;
    std::string url;
    std::uint64_t cap;
    std::string error;  // the whole text, or its start when it ends in '*'
  };
  const std::string u = server.url();
  // The cases cover the redirect limit, schemes other than http(s) (asked directly or reached by
  // redirect), HTTP error statuses, and the cap with and without a declared length. The cap allows
  // exactly 300000 bytes but refuses 300000 under a 299999 cap.
  const std::vector<Case> cases = {
      {"five redirects are followed", u + "redirect/4/update-mac.json", 1000, ""},
      {"a sixth redirect is not", u + "redirect/5/update-mac.json", 1000,
       u + "redirect/5/update-mac.json 받기 실패: *"},
      {"status 404", u + "missing.json", 1000, u + "missing.json 받기 실패: HTTP 상태 404"},
      {"status 500", u + "status/500", 1000, u + "status/500 받기 실패: HTTP 상태 500"},
      {"status 400 after a redirect", u + "goto?/status/400", 1000, u + "goto?/status/400 받기 실패: HTTP 상태 400"},
      {"redirect to file:", u + "goto?file:///etc/passwd", 1 << 20, u + "goto?file:///etc/passwd 받기 실패: *"},
      {"redirect to ftp:", u + "goto?ftp://127.0.0.1/x", 1 << 20, u + "goto?ftp://127.0.0.1/x 받기 실패: *"},
      {"file: asked directly", "file:///etc/passwd", 1 << 20, "file:///etc/passwd 받기 실패: *"},
      {"body above the cap, length declared", u + "big.bin", 299'999, u + "big.bin: 299999바이트보다 큼"},
      {"body above the cap, no length", u + "nolength/big.bin", 299'999, u + "nolength/big.bin: 299999바이트보다 큼"},
      {"body exactly at the cap", u + "nolength/big.bin", 300'000, ""},
      {"body cut short", u + "short/big.bin", 1 << 20, u + "short/big.bin: *"},
      {"nobody listening", "http://127.0.0.1:1/update-mac.json", 1000,
       "http://127.0.0.1:1/update-mac.json 받기 실패: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch_update_url(c.url, c.cap, std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (c.error.back() == '*') {
      // The size()-1 on both sides drops the '*' so only the fixed start is compared.
      EXPECT_EQ(r.error().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << r.error();
      // A body that was cut short is a read failure, not a failed request.
      if (c.name == "body cut short") {
        EXPECT_EQ(r.error().find("받기 실패"), std::string::npos) << r.error();
      }
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The server sends part of the body and then stalls. The 700 ms overall limit must end the fetch
// with an error that starts with the URL.
TEST_F(FetchTest, OverallTimeoutEndsAStalledBody) {
  UpdateServer server({root_.path()});
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch_update_url(server.url("stall/big.bin"), 1 << 20, 700ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  // rfind(prefix, 0) == 0 means the error text starts with the URL.
  EXPECT_EQ(r.error().rfind(server.url("stall/big.bin"), 0), 0u) << r.error();
  EXPECT_LT(took, 30s);  // far below the 60 s read time-out: the overall limit ended it
}

// HTTPS succeeds only with the test CA given through FetchOptions. Default trust fails, and a
// certificate for the wrong name fails even with the right CA.
TEST_F(FetchTest, HttpsIsVerified) {
  TempDir ca("fetch-ca");
  UpdateServer good({root_.path(), false, ca.path()});
  FetchOptions trust{ca.path() / "ca.pem"};
  auto ok = fetch_update_url(good.url("update-mac.json"), 1000, std::nullopt, trust);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, "{\"hello\": \"update\"}");

  // The system's authorities do not know the test CA.
  auto unknown = fetch_update_url(good.url("update-mac.json"), 1000, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("받기 실패"), std::string::npos);

  // A certificate for another name, from the trusted CA.
  UpdateServer other_name({root_.path(), false, ca.path(), "updates.other.example"});
  auto wrong = fetch_update_url(other_name.url("update-mac.json"), 1000, std::nullopt, trust);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().find("받기 실패"), std::string::npos);
  // The name check fails during the handshake, so the server never records a request.
  EXPECT_TRUE(other_name.requests().empty());

  // A redirect from HTTPS to plain HTTP on loopback is still http(s): allowed.
  UpdateServer plain({root_.path()});
  // The "goto?" path redirects to the URL after the '?', here a plain-HTTP server on loopback.
  auto down = fetch_update_url(good.url("goto?" + plain.url("update-mac.json")), 1000, std::nullopt, trust);
  EXPECT_TRUE(down.has_value()) << down.error();
}

// proxy_from_environment takes the first usable value in a fixed order: ALL_PROXY, all_proxy,
// HTTPS_PROXY, https_proxy, HTTP_PROXY, then http_proxy. Empty, unparsable or unknown-scheme
// values are skipped, socks5h is accepted, and nothing usable means a direct connection.
TEST_F(FetchTest, ProxyOrderTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {"none set", {}, std::nullopt},
      {"ALL_PROXY first", {{"http_proxy", "h:1"}, {"HTTPS_PROXY", "s:2"}, {"ALL_PROXY", "a:3"}}, "a:3"},
      {"all_proxy before HTTPS_PROXY", {{"HTTPS_PROXY", "s:2"}, {"all_proxy", "b:4"}}, "b:4"},
      {"HTTPS_PROXY before https_proxy", {{"https_proxy", "l:5"}, {"HTTPS_PROXY", "s:2"}}, "s:2"},
      {"https_proxy before HTTP_PROXY", {{"HTTP_PROXY", "H:6"}, {"https_proxy", "l:5"}}, "l:5"},
      {"HTTP_PROXY before http_proxy", {{"http_proxy", "h:1"}, {"HTTP_PROXY", "H:6"}}, "H:6"},
      {"http_proxy last", {{"http_proxy", "h:1"}}, "h:1"},
      {"unreadable value skipped", {{"ALL_PROXY", "http://[bad"}, {"HTTPS_PROXY", "s:2"}}, "s:2"},
      {"empty value skipped", {{"ALL_PROXY", ""}, {"http_proxy", "h:1"}}, "h:1"},
      {"unknown scheme skipped",
       {{"ALL_PROXY", "ftp://f:21"}, {"http_proxy", "socks5h://127.0.0.1:9"}},
       "socks5h://127.0.0.1:9"},
      {"all unreadable: direct", {{"ALL_PROXY", "::::"}, {"http_proxy", "gopher://g"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so that one case's variables cannot decide the next.
    clear_proxies();
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(proxy_from_environment(), c.proxy);
  }
}

// The third server runs as a proxy. HTTPS_PROXY outranks http_proxy, so both plain and TLS
// requests must go through it.
TEST_F(FetchTest, GoesThroughTheProxyForHttpAndHttps) {
  TempDir ca("fetch-ca");
  UpdateServer origin({root_.path()});
  UpdateServer tls_origin({root_.path(), false, ca.path()});
  UpdateServer proxy({{}, true});
  // A proxy variable further down the list that points nowhere must not win.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

  auto plain = fetch_update_url(origin.url("big.bin"), 1 << 20, 10s);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, big_);
  auto tls = fetch_update_url(tls_origin.url("update-mac.json"), 1000, 10s, {ca.path() / "ca.pem"});
  ASSERT_TRUE(tls.has_value()) << tls.error();

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "GET");
  // A plain-HTTP request through a proxy carries the absolute URL as its path. HTTPS instead opens
  // a CONNECT tunnel to host:port, so the proxy never sees the path.
  EXPECT_EQ(seen[0]["path"], origin.url("big.bin"));
  EXPECT_EQ(seen[0]["user_agent"], "Drovane-Updater/0.1.0");
  EXPECT_EQ(seen[1]["method"], "CONNECT");
  EXPECT_EQ(seen[1]["path"], "127.0.0.1:" + std::to_string(tls_origin.port()));
  // Each origin saw exactly one request, which arrived through the proxy and not also directly.
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(tls_origin.requests().size(), 1u);

  // An unreadable ALL_PROXY is skipped, not a direct connection.
  setenv("ALL_PROXY", "::::", 1);
  ASSERT_TRUE(fetch_update_url(origin.url("update-mac.json"), 1000, 10s).has_value());
  EXPECT_EQ(proxy.requests().size(), 3u);
}
