// Connection checks against a local HTTPS panel on the real panel address.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <chrono>
#include <stop_token>
#include <thread>

#include "common/http_route.hpp"
#include "log_capture.hpp"
#include "platform/app.hpp"
#include "common/http_status.hpp"
#include "shell/connection.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_state.hpp"
#include "support/https_panel.hpp"

using namespace vexo;
using namespace vexo::shell;
using vexo::testing::HttpsPanel;
using vexo::testing::LogMark;
using vexo::testing::wait_for;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;

namespace {

// A headless app built once on first use and shared by every test that runs connection_probe or
// the watchdog.
const platform::App& app() {
  static platform::App a = platform::App::headless("pl.orvelgreymantle.vexocontrol");
  return a;
}

class Connection : public ::testing::Test {
 protected:
  // Each test gets a fresh panel and resets the shell's shared online, failure-count and running
  // flags so one test's state does not leak into the next.
  void SetUp() override {
    vexo::testing::test_log_file();
    panel.use_for_curl();
    // The status is read as each request arrives, so a test changes the /login answer by storing
    // into status.
    panel.route("/login", [this](const PanelRequest&) { return PanelResponse::with_status(status.load()); });
    panel.route("/hang", [](const PanelRequest&) {
      PanelResponse r;
      r.hang = true;
      return r;
    });
    // /chain/N redirects N times before it answers 200.
    for (int n = 0; n <= 6; ++n)
      panel.route("/chain/" + std::to_string(n), [n](const PanelRequest&) {
        // /chain/2 answers with a redirect to /chain/1, then /chain/0, which answers 200.
        return n == 0 ? PanelResponse::with_status(200)
                      : PanelResponse::redirect("/chain/" + std::to_string(n - 1));
      });
    online = false;
    connection_failures = 0;
    connection_test_running = false;
  }

  // Url::parse returns an optional, which is passed unchanged to check_panel.
  static std::optional<Url> at(std::string_view path) { return Url::parse(HttpsPanel::url(path)); }

  HttpsPanel panel;
  std::atomic<unsigned> status{200};
};

// Unknown codes keep their number with "<unknown status code>", including 499 and 599.
TEST(StatusText, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(vexo::http_status_text(400), "400 Bad Request");
  EXPECT_EQ(vexo::http_status_text(404), "404 Not Found");
  EXPECT_EQ(vexo::http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(vexo::http_status_text(511), "511 Network Authentication Required");
  EXPECT_EQ(vexo::http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(vexo::http_status_text(499), "499 <unknown status code>");
}

// Codes 200 to 399 count as success and check_panel returns the code; from 400 on, it returns an
// error text built from http_status_text.
TEST_F(Connection, OutcomeOfOneRequestByStatus) {
  struct Case {
    unsigned code;
    std::optional<std::string> failure;
  } cases[] = {
      {200, std::nullopt},
      {204, std::nullopt},
      {304, std::nullopt},
      {399, std::nullopt},
      {400, "Serwer zwrócił HTTP 400 Bad Request"},
      {404, "Serwer zwrócił HTTP 404 Not Found"},
      {503, "Serwer zwrócił HTTP 503 Service Unavailable"},
      {599, "Serwer zwrócił HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    status = c.code;
    auto r = check_panel(at("/login"));
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.failure);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.code);
    }
  }
  // Only the last request is checked, as every case sends the same method and User-Agent.
  auto seen = panel.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().header("User-Agent"), "VEXO-Control-Desktop/2.0.7");
}

TEST_F(Connection, RedirectsFollowedUpToFive) {
  // /chain/5 needs five redirects (5 to 0) and reaches /chain/0 once.
  auto five = check_panel(at("/chain/5"));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(*five, 200u);
  EXPECT_EQ(panel.request_count("/chain/0"), 1u);

  // /chain/6 would need six; /chain/0 still has one request, so the check stops before the final
  // hop.
  auto six = check_panel(at("/chain/6"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "error following redirect for url (https://panel.vexo.test/chain/6)");
  EXPECT_EQ(panel.request_count("/chain/0"), 1u) << "the sixth redirect must not be followed";

  // A redirect without a target is not followed; its status stands as success.
  panel.route("/nowhere", [](const PanelRequest&) { return PanelResponse::with_status(302); });
  auto nowhere = check_panel(at("/nowhere"));
  ASSERT_TRUE(nowhere) << nowhere.error();
  EXPECT_EQ(*nowhere, 302u);

  // A redirect to a failing page fails with that page's status.
  panel.route("/to-error", [](const PanelRequest&) { return PanelResponse::redirect("/login", 307); });
  status = 500;
  // The 307 is followed to /login, which now answers 500, so the error names 500, not 307.
  auto to_error = check_panel(at("/to-error"));
  ASSERT_FALSE(to_error);
  EXPECT_EQ(to_error.error(), "Serwer zwrócił HTTP 500 Internal Server Error");
}

TEST_F(Connection, TransportFailures) {
  // /hang never answers; a 300 ms timeout turns that into a sending error.
  auto hang = check_panel(at("/hang"), std::chrono::milliseconds(300));
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error(), "error sending request for url (https://panel.vexo.test/hang)");

  // A missing URL and a non-HTTPS scheme both fail before anything is sent.
  EXPECT_EQ(check_panel(std::nullopt).error(), "builder error");
  EXPECT_EQ(check_panel(Url::parse("ftp://panel.vexo.test/login")).error(), "builder error");

  // The test CA not trusted: a TLS failure.
  HttpRoute route = http_route();
  HttpRoute untrusted = route;
  untrusted.ca_file.clear();
  set_http_route(untrusted);
  EXPECT_EQ(check_panel(at("/login")).error(), "error sending request for url (https://panel.vexo.test/login)");

  // Nobody listening.
  HttpRoute closed = route;
  // Port 1 on loopback, where nothing is expected to listen.
  closed.connect_to = {HttpsPanel::host() + ":443:127.0.0.1:1"};
  set_http_route(closed);
  EXPECT_EQ(check_panel(at("/login")).error(), "error sending request for url (https://panel.vexo.test/login)");
  set_http_route(route);
}

// A tunnelling proxy on loopback: answers CONNECT to 127.0.0.1 and relays the bytes both ways.
class LoopbackProxy {
 public:
  // Port 0 lets the system pick a free port; address() reads it back. serve runs on its own thread
  // until the destructor.
  LoopbackProxy() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackProxy() {
    // A blocking accept does not notice a close from another thread: wake it with a connection.
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Counts CONNECT requests whose loopback target accepted the connection.
  std::atomic<int> tunnels{0};

 private:
  // Handles one client at a time. The head is read byte by byte so nothing after the blank line is
  // taken from the socket before tunnelling.
  void serve() {
    using boost::asio::ip::tcp;
    for (;;) {
      tcp::socket client(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(client, ec);
      if (ec || stopping_) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && boost::asio::read(client, boost::asio::buffer(&c, 1), ec) == 1)
        head += c;
      // "CONNECT 127.0.0.1:port HTTP/1.1": nothing but loopback is reached.
      const std::string prefix = "CONNECT 127.0.0.1:";
      // A client whose head does not match is dropped when its socket goes out of scope.
      if (!head.starts_with(prefix)) continue;
      tcp::socket server(ioc_);
      auto port = static_cast<unsigned short>(std::stoi(head.substr(prefix.size())));
      server.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
      if (ec) continue;
      ++tunnels;
      // After this reply the client starts TLS through the tunnel, so the proxy only relays
      // encrypted bytes.
      boost::asio::write(client, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
      // Either side leaving ends the tunnel; the shutdown wakes the other direction's read.
      auto pump = [&](tcp::socket& from, tcp::socket& to) {
        char buf[4096];
        boost::system::error_code e;
        for (size_t n; (n = from.read_some(boost::asio::buffer(buf), e)) > 0 && !e;)
          if (boost::asio::write(to, boost::asio::buffer(buf, n), e) != n) break;
        client.shutdown(tcp::socket::shutdown_both, e);
        server.shutdown(tcp::socket::shutdown_both, e);
      };
      // Client-to-server runs on a second thread, server-to-client on this one; the join comes
      // before both sockets go out of scope.
      std::thread up([&] { pump(client, server); });
      pump(server, client);
      up.join();
    }
  }

  std::atomic<bool> stopping_{false};
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The panel's 503 travels through the tunnel; the proxy's own 200 reply must not be taken as the
// panel's answer.
TEST_F(Connection, AProxysTunnelIsNoAnswerOfThePanel) {
  LoopbackProxy proxy;
  ::setenv("HTTPS_PROXY", proxy.address().c_str(), 1);
  status = 503;
  auto r = check_panel(at("/login"));
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(proxy.tunnels, 1);
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error(), "Serwer zwrócił HTTP 503 Service Unavailable");
}

TEST_F(Connection, OnlineProgramGoesOfflineOnlyAtTheThirdFailureInARow) {
  online = true;
  status = 503;
  // The counter rises by one per failed unforced probe; online holds for n = 1 and 2 and is false
  // from n = 3 on.
  for (uint64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    LogMark mark;
    connection_probe(app(), false);
    EXPECT_EQ(connection_failures, n);
    EXPECT_EQ(online.load(), n < 3);
    // Each warning carries the running failure count.
    EXPECT_NE(mark.since().find("[WARN] Test połączenia nie powiódł się (" + std::to_string(n) +
                                "): Serwer zwrócił HTTP 503 Service Unavailable\n"),
              std::string::npos)
        << mark.since();
  }
}

// A forced probe goes offline at its first failure; once offline, an unforced failure keeps it
// offline and still counts.
TEST_F(Connection, ForcedOrOfflineFailureShowsOfflineAtOnce) {
  status = 500;
  online = true;
  connection_probe(app(), true);
  EXPECT_FALSE(online);
  EXPECT_EQ(connection_failures, 1u);

  connection_probe(app(), false);
  EXPECT_FALSE(online);
  EXPECT_EQ(connection_failures, 2u);
}

TEST_F(Connection, SuccessResetsTheCounter) {
  status = 503;
  connection_probe(app(), false);
  connection_probe(app(), false);
  EXPECT_EQ(connection_failures, 2u);

  // The running flag is set by hand here to show that the probe clears it when it ends.
  status = 200;
  connection_test_running = true;
  LogMark mark;
  connection_probe(app(), false);
  EXPECT_EQ(connection_failures, 0u);
  EXPECT_TRUE(online);
  EXPECT_FALSE(connection_test_running) << "the probe clears the single-run flag";
  EXPECT_NE(mark.since().find("[INFO] Test połączenia zakończony powodzeniem\n"), std::string::npos);

  // After a success the next failure is logged as number 1.
  status = 503;
  LogMark again;
  connection_probe(app(), false);
  EXPECT_NE(again.since().find("nie powiódł się (1): "), std::string::npos) << again.since();
}

// While the running flag is set, starts are refused whether forced or not, and no request reaches
// the panel.
TEST_F(Connection, OnlyOneCheckAtATime) {
  connection_test_running = true;
  start_connection_check(app(), true);
  start_connection_check(app(), false);
  // Nothing to wait for: a refused start returns without spawning anything.
  EXPECT_EQ(panel.request_count("/login"), 0u);
  EXPECT_TRUE(connection_test_running);

  connection_test_running = false;
  // With the flag clear, the check runs without blocking this call, hence the wait for online and
  // a cleared flag.
  start_connection_check(app(), false);
  ASSERT_TRUE(wait_for([&] { return online.load() && !connection_test_running.load(); }));
  EXPECT_EQ(panel.request_count("/login"), 1u);
}

TEST_F(Connection, WatchdogStartsUnforcedChecksPeriodically) {
  std::stop_source stop;
  online = true;
  // The call returns while checks go on at 20 ms intervals until the stop token is signalled.
  connection_watchdog(app(), std::chrono::milliseconds(20), std::chrono::seconds(5), stop.get_token());
  EXPECT_TRUE(wait_for([&] { return panel.request_count("/login") >= 3; }));
  // Unforced failures while online leave the program online until the third.
  status = 503;
  connection_failures = 0;
  // Watchdog checks are unforced, so going offline takes at least three failures in a row.
  EXPECT_TRUE(wait_for([&] { return !online.load(); }));
  EXPECT_GE(connection_failures.load(), 3u);
  stop.request_stop();
  // Any check already running is let finish, then the request count must stay the same over the
  // next 100 ms.
  wait_for([&] { return !connection_test_running.load(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t after_stop = panel.request_count("/login");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(panel.request_count("/login"), after_stop);
}

}  // namespace
