// The local HTTPS panel that other tests rely on, exercised with plain libcurl through the same
// route the program's requests take.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/http_route.hpp"
#include "support/https_panel.hpp"

namespace {

using vexo::testing::HttpsPanel;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body, headers;
};

// libcurl write and header callback: appends each chunk to the std::string passed as user data and
// returns the full byte count, which tells libcurl the chunk was accepted.
size_t append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Runs one blocking request through the shared HTTP route and returns whatever it got; on a
// transfer failure the code is set and status is whatever libcurl reports, 0 when no response
// arrived.
Fetched fetch(const std::string& url, long timeout_ms = 5000, bool head = false) {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "panel-test/1");
  if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // Applied after the test's own options, so the route's settings (such as the CA file) win over
  // anything set above.
  vexo::apply_http_route(h);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(h);
  return f;
}

class HttpsPanelTest : public ::testing::Test {
 protected:
  // Each test gets a fresh panel and points curl's route at it before any request is made.
  void SetUp() override { panel.use_for_curl(); }
  HttpsPanel panel;
};

TEST_F(HttpsPanelTest, ServesRoutedPathsUnderTheRealHostAndAnswers404Otherwise) {
  panel.route("/login", [](const PanelRequest& r) {
    PanelResponse res;
    res.body = "login " + r.method + " " + r.target + " " + r.header("user-agent").value_or("?");
    return res;
  });
  auto ok = fetch(HttpsPanel::url("/login?next=1"));
  ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "login GET /login?next=1 panel-test/1");

  auto missing = fetch(HttpsPanel::url("/nope"));
  ASSERT_EQ(missing.code, CURLE_OK);
  EXPECT_EQ(missing.status, 404);

  // Counting by path alone counts the request whatever its query; a count that includes a query
  // must match it exactly, so "/login?other" counts 0.
  EXPECT_EQ(panel.request_count("/login"), 1u);
  EXPECT_EQ(panel.request_count("/login?next=1"), 1u);
  EXPECT_EQ(panel.request_count("/login?other"), 0u);
  EXPECT_EQ(panel.request_count("/nope"), 1u);
}

TEST_F(HttpsPanelTest, LargeBodiesArriveWholeWithLengthOrChunked) {
  // An odd size a little over 3 MiB, so the body cannot end on a round buffer boundary.
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  for (bool chunked : {false, true}) {
    // Registering "/big" again replaces the first pass's handler, so each pass is served with its
    // own chunked setting.
    panel.route("/big", [&](const PanelRequest&) {
      PanelResponse r;
      r.body = big;
      r.chunked = chunked;
      return r;
    });
    auto f = fetch(HttpsPanel::url("/big"));
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.body.size(), big.size());
    // A length header and chunked encoding exclude each other, so exactly one of these two checks
    // finds its word.
    EXPECT_EQ(f.headers.find("Content-Length") != std::string::npos, !chunked);
    EXPECT_EQ(f.headers.find("chunked") != std::string::npos, chunked);
  }
}

TEST_F(HttpsPanelTest, RedirectsStatusesDelaysAndHangs) {
  panel.route("/moved", [](const PanelRequest&) { return PanelResponse::redirect("/login", 301); });
  panel.route("/fail", [](const PanelRequest&) { return PanelResponse::with_status(503); });
  panel.route("/slow", [](const PanelRequest&) {
    auto r = PanelResponse::with_status(200, "late");
    r.delay = std::chrono::milliseconds(150);
    return r;
  });
  panel.route("/hang", [](const PanelRequest&) {
    PanelResponse r;
    r.hang = true;
    return r;
  });

  auto moved = fetch(HttpsPanel::url("/moved"));
  EXPECT_EQ(moved.status, 301);
  EXPECT_NE(moved.headers.find("Location: /login"), std::string::npos);
  EXPECT_EQ(fetch(HttpsPanel::url("/fail")).status, 503);

  auto start = std::chrono::steady_clock::now();
  auto slow = fetch(HttpsPanel::url("/slow"));
  EXPECT_EQ(slow.body, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  // The 300 ms limit is far below the default 5000, so a reply that never comes fails the test
  // quickly instead of stalling it.
  EXPECT_EQ(fetch(HttpsPanel::url("/hang"), 300).code, CURLE_OPERATION_TIMEDOUT);

  auto head = fetch(HttpsPanel::url("/slow"), 5000, true);
  EXPECT_EQ(head.code, CURLE_OK);
  // With NOBODY set the request is a HEAD, yet the header still gives the length of "late", 4
  // bytes.
  EXPECT_NE(head.headers.find("Content-Length: 4"), std::string::npos);
}

TEST_F(HttpsPanelTest, IsNotTrustedWithoutTheTestCa) {
  vexo::HttpRoute r = vexo::http_route();
  // With no CA file, libcurl falls back to its default trust store, which does not hold the
  // panel's test certificate.
  r.ca_file.clear();
  vexo::set_http_route(r);
  panel.route("/login", [](const PanelRequest&) { return PanelResponse{}; });
  EXPECT_EQ(fetch(HttpsPanel::url("/login")).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_FALSE(panel.spki_hash().empty());
  EXPECT_EQ(panel.host_resolver_rules(),
            "MAP " + HttpsPanel::host() + ":443 127.0.0.1:" + std::to_string(panel.port()));
}

}  // namespace
