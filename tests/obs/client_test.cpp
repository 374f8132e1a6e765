// The obs-websocket client against a scripted peer: every failure text a peer can provoke, the
// message layouts, and the time rules (scaled down to milliseconds).
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "obs/obs_client.hpp"
#include "scripted_server.hpp"
#include "test_util.hpp"

namespace vexo::obs {
namespace {

using namespace std::chrono_literals;
using test::greet;
using test::ScriptedServer;
using test::TempDir;
using test::Ws;
using Result = std::expected<std::string, std::string>;  // what a scenario saw, or its error

constexpr ObsLimits kFast{2000ms, 1000ms, 1000ms};
const Json kHelloNoAuth = Json::parse(R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1}})");

class ObsClient : public ::testing::Test {
 protected:
  void point_at(unsigned short port, bool remember = false) {
    ASSERT_TRUE(write_obs_settings(settings, {"127.0.0.1", port, remember}));
  }

  // Connects; "connected" or the error text.
  Result connect(std::optional<std::string> password = std::nullopt, ObsLimits limits = kFast) {
    return test::run([&]() -> Awaitable<Result> {
      auto c = co_await obs_connect(settings, password, limits);
      if (!c) co_return std::unexpected(c.error());
      co_return "connected";
    }());
  }

  // Connects and sends one request; the compact responseData or the error text.
  Result request(std::string type, Json data = Json::object(), ObsLimits limits = kFast) {
    return test::run([&]() -> Awaitable<Result> {
      auto c = co_await obs_connect(settings, std::nullopt, limits);
      if (!c) co_return std::unexpected("connect: " + c.error());
      auto r = co_await obs_request(*c, type, data);
      if (!r) co_return std::unexpected(r.error());
      co_return r->dump();
    }());
  }

  TempDir dir;
  std::filesystem::path settings = dir / "obs-settings.json";
};

// ---- handshake ----------------------------------------------------------------------------

TEST_F(ObsClient, IdentifyWithoutAuthenticationEvenWhenAPasswordIsKnown) {
  std::string identify;
  ScriptedServer server([&](Ws& ws) {
    identify = greet(ws, kHelloNoAuth);
    test::drain(ws);
  });
  point_at(server.port());
  EXPECT_EQ(connect("hasło"), Result("connected"));
  server.join();
  EXPECT_EQ(identify, R"({"d":{"eventSubscriptions":0,"rpcVersion":1},"op":1})");
}

// A plain upgrade: no user agent, no subprotocol, no extensions.
TEST_F(ObsClient, UpgradeRequestCarriesNothingExtra) {
  std::vector<std::string> fields;
  std::string host;
  ScriptedServer server([&](Ws& ws) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(ws.next_layer(), buffer, req);
    for (const auto& f : req) fields.emplace_back(f.name_string());
    host = std::string(req[http::field::host]);
    ws.accept(req);
    test::send_json(ws, kHelloNoAuth);
    test::read_text(ws);
    test::send_text(ws, R"({"op":2})");
    test::drain(ws);
  });
  point_at(server.port());
  EXPECT_EQ(connect(), Result("connected"));
  server.join();
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                              "Upgrade"}));
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(ObsClient, RpcVersionIsTheSmallerOfOneAndTheOffer) {
  const std::pair<std::string, unsigned> cases[] = {
      {R"({"rpcVersion":2})", 1}, {R"({"rpcVersion":0})", 0},   {R"({})", 1},
      {R"({"rpcVersion":"0"})", 1}, {R"({"rpcVersion":0.0})", 1}, {R"({"rpcVersion":-1})", 1},
  };
  for (const auto& [d, expected] : cases) {
    std::string identify;
    ScriptedServer server([&](Ws& ws) {
      identify = greet(ws, Json{{"op", 0}, {"d", Json::parse(d)}});
      test::drain(ws);
    });
    point_at(server.port());
    EXPECT_EQ(connect(), Result("connected")) << d;
    server.join();
    EXPECT_EQ(Json::parse(identify)["d"]["rpcVersion"], expected) << d;
  }
}

TEST_F(ObsClient, AuthenticatesOnlyWhenHelloAsks) {
  std::string identify;
  ScriptedServer server([&](Ws& ws) {
    identify = greet(ws, Json::parse(R"({"op":0,"d":{"rpcVersion":1,"authentication":{
      "challenge":"kKWhvyR+8R3tuhdw2xTZVt8hwwXSVuahTddXHsDU0+4=",
      "salt":"d6CQtmhl0W9nWSzxoQSkSCSmH4y6GqzJtdw0fuaIdHI="}}})"));
    test::drain(ws);
  });
  point_at(server.port());
  EXPECT_EQ(connect("Tajne-hasło_123"), Result("connected"));
  server.join();
  EXPECT_EQ(identify,
            R"({"d":{"authentication":"E3Ql5eJ2XkkM80yXmPqDv2FPqfXXINzk+rpal5E0BSU=","eventSubscriptions":0,)"
            R"("rpcVersion":1},"op":1})");
}

TEST_F(ObsClient, GreetingFailures) {
  const std::string bad_greeting = "OBS zwrócił nieprawidłowe powitanie protokołu WebSocket.";
  const std::string no_challenge = "OBS nie przekazał challenge uwierzytelniania.";
  struct Case {
    std::string hello;
    std::optional<std::string> password;
    std::string text;
  };
  const Case cases[] = {
      {R"({"op":0.0,"d":{}})", std::nullopt, bad_greeting},
      {R"({"op":"0","d":{}})", std::nullopt, bad_greeting},
      {R"({"op":1,"d":{}})", std::nullopt, bad_greeting},
      {R"({"d":{}})", std::nullopt, bad_greeting},
      {R"([0])", std::nullopt, bad_greeting},
      {R"({"op":0})", std::nullopt, "W odpowiedzi OBS brakuje danych protokołu."},
      // The challenge is looked at before the salt and the password.
      {R"({"op":0,"d":{"authentication":{"challenge":5}}})", std::nullopt, no_challenge},
      {R"({"op":0,"d":{"authentication":null}})", "x", no_challenge},
      {R"({"op":0,"d":{"authentication":{"challenge":"c"}}})", std::nullopt, "OBS nie przekazał salt uwierzytelniania."},
      {R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s"}}})", std::nullopt,
       "OBS wymaga hasła WebSocket. Wpisz hasło z ustawień OBS Studio."},
      {R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s"}}})", "",
       "OBS wymaga hasła WebSocket. Wpisz hasło z ustawień OBS Studio."},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](Ws& ws) {
      test::accept(ws);
      test::send_text(ws, c.hello);
      test::drain(ws);
    });
    point_at(server.port());
    EXPECT_EQ(connect(c.password), std::unexpected(c.text)) << c.hello;
  }
}

TEST_F(ObsClient, WaitingForIdentified) {
  const std::string refused = "OBS nie potwierdził uwierzytelnienia połączenia WebSocket.";
  const std::pair<std::string, Result> cases[] = {
      {R"({"op":3,"d":{}})", std::unexpected(refused)},
      {R"({"d":{}})", std::unexpected(refused)},
      {R"({"op":"2"})", std::unexpected(refused)},
      {R"({"op":2.0})", std::unexpected(refused)},
      {R"({"op":2})", Result("connected")},  // "d" is not read
  };
  for (const auto& [answer, expected] : cases) {
    ScriptedServer server([&](Ws& ws) {
      test::accept(ws);
      test::send_json(ws, kHelloNoAuth);
      test::read_text(ws);
      test::send_text(ws, answer);
      test::drain(ws);
    });
    point_at(server.port());
    EXPECT_EQ(connect(), expected) << answer;
  }
}

// Events and repeated greetings before Identified are skipped, each giving the next read its
// full time: 4 x 400 ms of messages outlast one 1 s read limit.
TEST_F(ObsClient, EventsAndHellosBeforeIdentifiedAreSkippedWithAFreshLimit) {
  ScriptedServer server([&](Ws& ws) {
    test::accept(ws);
    test::send_json(ws, kHelloNoAuth);
    test::read_text(ws);
    for (int i = 0; i < 4; ++i) {
      test::sleep_ms(400);
      test::send_text(ws, i % 2 ? R"({"op":0,"d":{}})" : R"({"op":5,"d":{"eventType":"X"}})");
    }
    test::send_text(ws, R"({"op":2,"d":{}})");
    test::drain(ws);
  });
  point_at(server.port());
  EXPECT_EQ(connect(std::nullopt, {2000ms, 1000ms, 1000ms}), Result("connected"));
}

// ---- connecting -------------------------------------------------------------------------------

TEST_F(ObsClient, RefusedConnectionNamesPort4455WhateverThePort) {
  point_at(test::closed_port());
  EXPECT_EQ(connect(), std::unexpected(std::string(
                           "Nie można połączyć z OBS. Uruchom OBS Studio, włącz serwer WebSocket i sprawdź port 4455.")));
}

TEST_F(ObsClient, NoUpgradeWithinTheConnectLimit) {
  ScriptedServer server([&](Ws& ws) {
    boost::system::error_code ec;
    char b[256];
    while (!ec) ws.next_layer().read_some(boost::asio::buffer(b), ec);  // never answers the upgrade
  });
  point_at(server.port());
  EXPECT_EQ(connect(std::nullopt, {300ms, 5000ms, 5000ms}),
            std::unexpected(std::string("OBS nie odpowiedział. Uruchom OBS Studio i włącz serwer WebSocket.")));
}

TEST_F(ObsClient, DeclinedUpgradeIsAConnectionError) {
  ScriptedServer server([&](Ws& ws) {
    char b[1024];
    ws.next_layer().read_some(boost::asio::buffer(b));
    boost::asio::write(ws.next_layer(),
                       boost::asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")));
    test::sleep_ms(200);
  });
  point_at(server.port());
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Błąd połączenia z OBS: ")) << r.error();
}

TEST_F(ObsClient, SettingsAndPasswordTextsPassThrough) {
  test::write_file(settings, R"({"host":"127.0.0.1"})");
  EXPECT_EQ(connect(), std::unexpected(std::string("Plik ustawień OBS jest uszkodzony: missing field `port`")));
  test::write_file(settings, R"({"host":"10.1.1.1","port":4455,"rememberPassword":false})");
  EXPECT_EQ(connect().error(),
            "Ze względów bezpieczeństwa wersja 0.3.0 obsługuje wyłącznie lokalny OBS (localhost, 127.0.0.1 lub ::1).");

  // Remembered password, but the store could not be set up.
  point_at(test::closed_port(), true);
  platform::CredentialStoreSetup broken([] {
    return platform::CredentialResult<std::shared_ptr<platform::CredentialBackend>>(std::unexpected(
        platform::CredentialError{platform::CredentialErrorKind::PlatformFailure, "no bus"}));
  });
  auto r = test::run([&]() -> Awaitable<Result> {
    auto c = co_await obs_connect(settings, std::nullopt, kFast, &broken);
    if (!c) co_return std::unexpected(c.error());
    co_return "connected";
  }());
  EXPECT_EQ(r, std::unexpected(std::string("Magazyn poświadczeń Windows jest niedostępny: No default store has "
                                           "been set, so cannot search or create entries")));
}

// ---- reading ------------------------------------------------------------------------------------

TEST_F(ObsClient, ReadFailures) {
  namespace websocket = boost::beast::websocket;
  struct Case {
    std::string name;
    std::function<void(Ws&)> after_upgrade;
    std::string text;  // exact, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"silence", [](Ws& ws) { test::drain(ws); }, "Przekroczono czas oczekiwania na odpowiedź OBS."},
      {"not JSON", [](Ws& ws) { test::send_text(ws, "nie json"); test::drain(ws); }, "OBS zwrócił nieprawidłowy JSON: "},
      {"close with code",
       [](Ws& ws) { ws.close(websocket::close_reason(static_cast<websocket::close_code>(4009), "Authentication failed.")); },
       "OBS zamknął połączenie: Authentication failed. (4009). Sprawdź hasło WebSocket."},
      {"close without code", [](Ws& ws) { ws.close(websocket::close_reason()); },
       "OBS zamknął połączenie: bez szczegółów. Sprawdź hasło WebSocket."},
      {"end of stream",
       [](Ws& ws) { ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send); test::drain(ws); },
       "OBS zamknął połączenie WebSocket."},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](Ws& ws) {
      test::accept(ws);
      c.after_upgrade(ws);
    });
    point_at(server.port());
    auto r = connect(std::nullopt, {2000ms, 300ms, 300ms});
    ASSERT_FALSE(r) << c.name;
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.text)) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.text) << c.name;
    }
  }
}

TEST_F(ObsClient, BinaryFramesCarryJsonToo) {
  ScriptedServer server([&](Ws& ws) {
    test::accept(ws);
    ws.binary(true);
    ws.write(boost::asio::buffer(kHelloNoAuth.dump()));
    test::read_text(ws);
    ws.write(boost::asio::buffer(std::string(R"({"op":2,"d":{}})")));
    test::drain(ws);
  });
  point_at(server.port());
  EXPECT_EQ(connect(), Result("connected"));
}

// A ping 1 s into a 1.5 s read is answered with its own payload and gives the read 1.5 s more,
// so the greeting at 2 s still arrives in time.
TEST_F(ObsClient, PingRestartsTheReadLimitAndIsAnsweredWithItsPayload) {
  std::string pong;
  ScriptedServer server([&](Ws& ws) {
    test::accept(ws);
    ws.control_callback([&](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == boost::beast::websocket::frame_type::pong) pong = std::string(payload);
    });
    test::sleep_ms(1000);
    ws.ping("ąbc");
    test::sleep_ms(1000);
    test::send_json(ws, kHelloNoAuth);
    test::read_text(ws);  // the pong arrives before the Identify
    test::send_text(ws, R"({"op":2})");
    test::drain(ws);
  });
  point_at(server.port());
  EXPECT_EQ(connect(std::nullopt, {2000ms, 1500ms, 1500ms}), Result("connected"));
  server.join();
  EXPECT_EQ(pong, "ąbc");
}

// ---- requests -------------------------------------------------------------------------------------

// Answers every request with `respond(id)`; a null answer means "answer nothing".
ScriptedServer::Script answering(std::function<std::vector<std::string>(const std::string& id)> respond,
                                 std::vector<std::string>* seen = nullptr) {
  return [respond, seen](Ws& ws) {
    greet(ws);
    boost::system::error_code ec;
    for (;;) {
      boost::beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) return;
      auto text = boost::beast::buffers_to_string(b.data());
      if (seen) seen->push_back(text);
      auto msg = Json::parse(text);
      for (const auto& r : respond(msg["d"]["requestId"].get<std::string>())) test::send_text(ws, r);
    }
  };
}

std::string ok_response(const std::string& id, const std::string& extra = "") {
  return R"({"op":7,"d":{"requestId":")" + id + R"(","requestStatus":{"result":true,"code":100})" + extra + "}}";
}

TEST_F(ObsClient, RequestLayoutAndConsecutiveIdsAcrossConnections) {
  std::vector<std::string> seen;
  ScriptedServer server(answering([](const std::string& id) { return std::vector{ok_response(id)}; }, &seen), 2);
  point_at(server.port());
  auto run_one = [&] {
    return test::run([&]() -> Awaitable<Result> {
      auto c = co_await obs_connect(settings, std::nullopt, kFast);
      if (!c) co_return std::unexpected(c.error());
      auto a = co_await obs_request(*c, "GetVersion", Json::object());
      Json data = Json::object();
      data["sceneName"] = "Scena główna";
      data["a"] = 1;
      auto b = co_await obs_request(*c, "SetCurrentProgramScene", data);
      if (!a || !b) co_return std::unexpected("request failed");
      co_await obs_close(std::move(*c));
      co_return a->dump();
    }());
  };
  EXPECT_EQ(run_one(), Result("{}")) << "no responseData gives an empty object";
  EXPECT_EQ(run_one(), Result("{}"));
  server.join();
  ASSERT_EQ(seen.size(), 4u);
  const auto first = Json::parse(seen[0])["d"]["requestId"].get<std::string>();
  ASSERT_TRUE(first.starts_with("vcd-GetVersion-"));
  const auto n = std::stoull(first.substr(15));
  EXPECT_EQ(seen[0], R"({"d":{"requestData":{},"requestId":"vcd-GetVersion-)" + std::to_string(n) +
                         R"(","requestType":"GetVersion"},"op":6})");
  EXPECT_EQ(seen[1], R"({"d":{"requestData":{"a":1,"sceneName":"Scena główna"},"requestId":"vcd-SetCurrentProgramScene-)" +
                         std::to_string(n + 1) + R"(","requestType":"SetCurrentProgramScene"},"op":6})");
  EXPECT_EQ(Json::parse(seen[2])["d"]["requestId"], "vcd-GetVersion-" + std::to_string(n + 2));
  EXPECT_EQ(Json::parse(seen[3])["d"]["requestId"], "vcd-SetCurrentProgramScene-" + std::to_string(n + 3));
}

TEST_F(ObsClient, LateAnswersAndEventsAreSkipped) {
  ScriptedServer server(answering([](const std::string& id) {
    return std::vector<std::string>{
        R"({"op":7,"d":{"requestId":"vcd-GetVersion-0","requestStatus":{"result":false,"code":600}}})",
        R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged"}})",
        R"({"op":7.0,"d":{}})",
        R"({"op":7,"d":{"requestId":5,"requestStatus":{}}})",
        R"({"op":0,"d":{}})",
        ok_response(id, R"(,"responseData":{"obsVersion":"29.0.2"})")};
  }));
  point_at(server.port());
  EXPECT_EQ(request("GetVersion"), Result(R"({"obsVersion":"29.0.2"})"));
}

TEST_F(ObsClient, ResponseStatusesAndTheirTexts) {
  const std::pair<std::string, Result> cases[] = {
      {R"({"op":7,"d":{"requestId":"@","requestStatus":{"result":false,"code":600}}})",
       std::unexpected(std::string("OBS: OBS odrzucił żądanie (kod 600)"))},
      {R"({"op":7,"d":{"requestId":"@","requestStatus":{"result":false,"code":-5,"comment":"Zła scena"}}})",
       std::unexpected(std::string("OBS: Zła scena (kod -5)"))},
      {R"({"op":7,"d":{"requestId":"@","requestStatus":{"result":false,"code":1.5,"comment":""}}})",
       std::unexpected(std::string("OBS:  (kod 0)"))},
      {R"({"op":7,"d":{"requestId":"@","requestStatus":{"result":false,"code":9223372036854775808}}})",
       std::unexpected(std::string("OBS: OBS odrzucił żądanie (kod 0)"))},
      {R"({"op":7,"d":{"requestId":"@","requestStatus":{"result":"true","code":9223372036854775807,"comment":7}}})",
       std::unexpected(std::string("OBS: OBS odrzucił żądanie (kod 9223372036854775807)"))},
      {R"({"op":7,"d":{"requestId":"@","requestStatus":5}})", std::unexpected(std::string("OBS: OBS odrzucił żądanie (kod 0)"))},
      {R"({"op":7,"d":{"requestId":"@"}})", std::unexpected(std::string("Odpowiedź OBS nie zawiera statusu żądania."))},
      {R"({"op":7})", std::unexpected(std::string("Odpowiedź OBS nie zawiera danych."))},
      {R"({"op":7,"d":{"requestId":"@","requestStatus":{"result":true},"responseData":null}})", Result("null")},
      {R"({"op":7,"d":{"requestId":"@","requestStatus":{"result":true},"responseData":[1,-2,3.5]}})",
       Result("[1,-2,3.5]")},
  };
  std::size_t next = 0;
  ScriptedServer server(answering([&](const std::string& id) {
    std::string r = cases[next++].first;
    if (auto at = r.find('@'); at != std::string::npos) r.replace(at, 1, id);
    return std::vector{r};
  }));
  point_at(server.port());
  // One connection for all: a refused request leaves the connection usable.
  auto results = test::run([&]() -> Awaitable<std::vector<Result>> {
    std::vector<Result> out;
    auto c = co_await obs_connect(settings, std::nullopt, kFast);
    if (!c) co_return std::vector<Result>{std::unexpected(c.error())};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto r = co_await obs_request(*c, "GetStats", Json::object());
      out.push_back(r ? Result(r->dump()) : Result(std::unexpected(r.error())));
    }
    co_return out;
  }());
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], cases[i].second) << cases[i].first;
}

// A frame that breaks the protocol (here invalid UTF-8 in a text frame), a close frame or the end
// of the stream fails the connection for good: later reads and sends answer the same error and
// never touch the failed stream again.
TEST_F(ObsClient, FirstTransportErrorAnswersEveryLaterCall) {
  const std::pair<std::function<void(Ws&)>, std::string> cases[] = {
      {[](Ws& ws) { test::send_text(ws, "\xD1"); }, "Błąd połączenia z OBS: "},
      {[](Ws& ws) { ws.close({boost::beast::websocket::close_code::going_away, "Server stopping."}); },
       "OBS zamknął połączenie: Server stopping. (1001). Sprawdź hasło WebSocket."},
      {[](Ws& ws) { ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send); },
       "OBS zamknął połączenie WebSocket."},
  };
  for (const auto& [fault, text] : cases) {
    ScriptedServer server([&fault](Ws& ws) {
      greet(ws, kHelloNoAuth);
      test::read_text(ws);  // the first request
      fault(ws);
      test::drain(ws);
    });
    point_at(server.port());
    auto r = test::run([&]() -> Awaitable<Result> {
      auto c = co_await obs_connect(settings, std::nullopt, kFast);
      if (!c) co_return std::unexpected("connect: " + c.error());
      auto first = co_await obs_request(*c, "GetVersion", Json::object());
      if (first) co_return std::unexpected("the fault should fail the request");
      auto second = co_await obs_request(*c, "GetVersion", Json::object());
      auto read = co_await obs_read_message(*c, 100ms);
      auto sent = co_await obs_send_message(*c, Json::object());
      if (second || read || sent) co_return std::unexpected("a later call succeeded");
      if (second.error() != first.error() || read.error() != first.error() || sent.error() != first.error()) {
        co_return std::unexpected("later errors differ: " + second.error() + " / " + read.error() + " / " + sent.error());
      }
      co_return first.error();
    }());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->starts_with(text)) << *r;
    EXPECT_EQ(r->find("canceled"), std::string::npos) << *r;
  }
}

TEST_F(ObsClient, OptionalRequestDropsItsFailureAndTheConnectionGoesOn) {
  int n = 0;
  ScriptedServer server(answering([&](const std::string& id) {
    if (n++ == 0) return std::vector<std::string>{R"({"op":7,"d":{"requestId":")" + id + R"(","requestStatus":{"result":false,"code":604}}})"};
    return std::vector{ok_response(id, R"(,"responseData":{"inputMuted":true})")};
  }));
  point_at(server.port());
  auto r = test::run([&]() -> Awaitable<Result> {
    auto c = co_await obs_connect(settings, std::nullopt, kFast);
    if (!c) co_return std::unexpected(c.error());
    auto first = co_await obs_request_optional(*c, "GetInputMute", Json::object());
    if (first) co_return std::unexpected("the refusal should give nothing");
    auto second = co_await obs_request_optional(*c, "GetInputMute", Json::object());
    if (!second) co_return std::unexpected("second request failed");
    co_return second->dump();
  }());
  EXPECT_EQ(r, Result(R"({"inputMuted":true})"));
}

// A request that runs out of time leaves the connection usable: the next request gets its own
// answer, and the late answer to the first one is skipped.
TEST_F(ObsClient, TimedOutRequestLeavesTheConnectionUsable) {
  ScriptedServer server([](Ws& ws) {
    greet(ws);
    const auto first = test::read_json(ws)["d"]["requestId"].get<std::string>();
    const auto second = test::read_json(ws)["d"]["requestId"].get<std::string>();
    test::send_text(ws, ok_response(first, R"(,"responseData":{"late":true})"));
    test::send_text(ws, ok_response(second, R"(,"responseData":{"outputActive":false})"));
    test::drain(ws);
  });
  point_at(server.port());
  auto r = test::run([&]() -> Awaitable<Result> {
    auto c = co_await obs_connect(settings, std::nullopt, {2000ms, 300ms, 300ms});
    if (!c) co_return std::unexpected(c.error());
    if (co_await obs_request_optional(*c, "GetStreamStatus", Json::object())) {
      co_return std::unexpected("the first request was never answered in time");
    }
    auto second = co_await obs_request(*c, "GetRecordStatus", Json::object());
    if (!second) co_return std::unexpected(second.error());
    co_return second->dump();
  }());
  EXPECT_EQ(r, Result(R"({"outputActive":false})"));
}

TEST_F(ObsClient, UnwritableRequestData) {
  ScriptedServer server(answering([](const std::string& id) { return std::vector{ok_response(id)}; }));
  point_at(server.port());
  Json data = Json::object();
  data["sceneName"] = std::string("\xff\xfe");
  auto r = request("SetCurrentProgramScene", data);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Nie udało się zakodować żądania OBS: ")) << r.error();
}

// ---- time limits of a request -----------------------------------------------------------------------

TEST_F(ObsClient, RequestLimitEndsTheWaitEvenWhilePingsKeepReadsAlive) {
  ScriptedServer server([](Ws& ws) {
    greet(ws);
    test::read_text(ws);
    boost::system::error_code ec;
    while (!ec) {  // pings every 200 ms, never an answer
      test::sleep_ms(200);
      ws.ping("", ec);
    }
  });
  point_at(server.port());
  EXPECT_EQ(request("GetSceneList", Json::object(), {2000ms, 1000ms, 2000ms}),
            std::unexpected(std::string("OBS nie odpowiedział na żądanie GetSceneList.")));
}

TEST_F(ObsClient, SilenceWithinARequest) {
  auto silent = [](Ws& ws) {
    greet(ws);
    test::drain(ws);
  };
  {
    ScriptedServer server(silent);
    point_at(server.port());
    EXPECT_EQ(request("GetVersion", Json::object(), {2000ms, 5000ms, 300ms}),
              std::unexpected(std::string("OBS nie odpowiedział na żądanie GetVersion.")));
  }
  {
    ScriptedServer server(silent);
    point_at(server.port());
    EXPECT_EQ(request("GetVersion", Json::object(), {2000ms, 300ms, 5000ms}),
              std::unexpected(std::string("Przekroczono czas oczekiwania na odpowiedź OBS.")));
  }
  {
    // The program's limits are equal; the request limit, armed first, wins.
    ScriptedServer server(silent);
    point_at(server.port());
    EXPECT_EQ(request("GetVersion", Json::object(), {2000ms, 400ms, 400ms}),
              std::unexpected(std::string("OBS nie odpowiedział na żądanie GetVersion.")));
  }
}

// ---- closing --------------------------------------------------------------------------------------------

TEST_F(ObsClient, CloseSendsAnEmptyCloseFrameAndDoesNotWait) {
  std::promise<void> closed;
  std::string raw;
  bool eof = false;
  ScriptedServer server([&](Ws& ws) {
    greet(ws);
    // Nothing is read until the client says it has closed: it must not wait for an answer.
    closed.get_future().wait_for(5s);
    boost::system::error_code ec;
    char b[64];
    while (!ec) {
      std::size_t n = ws.next_layer().read_some(boost::asio::buffer(b), ec);
      raw.append(b, n);
    }
    eof = ec == boost::asio::error::eof;
  });
  point_at(server.port());
  auto r = test::run([&]() -> Awaitable<Result> {
    auto c = co_await obs_connect(settings, std::nullopt, kFast);
    if (!c) co_return std::unexpected(c.error());
    co_await obs_close(std::move(*c));
    co_return "closed";
  }());
  closed.set_value();
  EXPECT_EQ(r, Result("closed"));
  server.join();
  ASSERT_EQ(raw.size(), 6u) << "one frame: header, mask key, no payload";
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x80);
  EXPECT_TRUE(eof);
}

}  // namespace
}  // namespace vexo::obs

namespace vexo::obs {
namespace {

std::vector<Result> results_of(std::vector<std::expected<Json, std::string>> answers) {
  std::vector<Result> out;
  for (auto& a : answers) out.push_back(a ? Result(a->dump()) : Result(std::unexpected(a.error())));
  return out;
}

std::string answer_to(const std::string& id, const std::string& data) {
  return ok_response(id, R"(,"responseData":)" + data);
}

// Requests written ahead of their turns: answers in any order are kept for their turns, a message
// without "d" fails the turn under way, a silent request runs out of time in its own turn, and an
// answer to a turn that is over is skipped.
TEST_F(ObsClient, PipelineTurnsMatchAnswersById) {
  ScriptedServer server([](Ws& ws) {
    greet(ws, kHelloNoAuth);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(test::read_json(ws)["d"]["requestId"]);
    test::send_text(ws, answer_to(ids[3], R"({"n":3})"));
    test::send_text(ws, R"({"op":7,"d":{"requestId":"vcd-Other-0","requestStatus":{"result":true}}})");
    test::send_text(ws, R"({"op":7})");  // belongs to nobody: fails the turn under way, A's
    test::send_text(ws, answer_to(ids[0], R"({"n":0})"));  // A's turn is over: skipped
    test::send_text(ws, answer_to(ids[1], R"({"n":1})"));
    test::send_text(ws, answer_to(ids[1], R"({"again":1})"));
    test::send_text(ws, R"({"op":5,"d":{}})");
    test::send_text(ws, answer_to(ids[4], R"({"n":4})"));
    // C never gets an answer.
    test::drain(ws);
  });
  point_at(server.port());
  auto results = test::run([&]() -> Awaitable<std::vector<Result>> {
    auto c = co_await obs_connect(settings, std::nullopt, {2000ms, 600ms, 600ms});
    if (!c) co_return std::vector<Result>{std::unexpected(c.error())};
    ObsPipeline p(*c);
    for (const char* type : {"A", "B", "C", "D", "E"}) p.add(type, Json::object());
    std::vector<std::expected<Json, std::string>> answers;
    for (std::size_t i = 0; i < 5; ++i) answers.push_back(co_await p.take(i));
    co_return results_of(std::move(answers));
  }());
  EXPECT_EQ(results, (std::vector<Result>{std::unexpected(std::string("Odpowiedź OBS nie zawiera danych.")),
                                          Result(R"({"n":1})"),
                                          std::unexpected(std::string("OBS nie odpowiedział na żądanie C.")),
                                          Result(R"({"n":3})"), Result(R"({"n":4})")}));
}

// A reaction to an answer read ahead of its turn writes what it adds at once, with the next id:
// here the peer answers B first and waits for the request B's reaction adds before it answers A.
TEST_F(ObsClient, PipelineReactionsWriteAtOnce) {
  std::vector<std::string> seen;
  ScriptedServer server([&seen](Ws& ws) {
    greet(ws, kHelloNoAuth);
    for (int i = 0; i < 2; ++i) seen.push_back(test::read_text(ws));
    auto id = [&](std::size_t i) { return Json::parse(seen[i])["d"]["requestId"].get<std::string>(); };
    test::send_text(ws, answer_to(id(1), R"({"scene":"Główna"})"));
    seen.push_back(test::read_text(ws));
    test::send_text(ws, answer_to(id(2), R"({"items":[]})"));
    test::send_text(ws, answer_to(id(0), R"({"n":0})"));
    test::drain(ws);
  });
  point_at(server.port());
  auto results = test::run([&]() -> Awaitable<std::vector<Result>> {
    auto c = co_await obs_connect(settings, std::nullopt, kFast);
    if (!c) co_return std::vector<Result>{std::unexpected(c.error())};
    ObsPipeline p(*c);
    const auto a = p.add("A", Json::object());
    const auto b = p.add("B", Json::object());
    std::optional<std::size_t> x;
    p.on_answer(b, [&](const Json& r) { x = p.add("X", Json{{"scene", r["scene"]}}); });
    std::vector<std::expected<Json, std::string>> answers;
    answers.push_back(co_await p.take(a));
    answers.push_back(co_await p.take(b));
    if (x) answers.push_back(co_await p.take(*x));
    co_return results_of(std::move(answers));
  }());
  EXPECT_EQ(results, (std::vector<Result>{Result(R"({"n":0})"), Result(R"({"scene":"Główna"})"), Result(R"({"items":[]})")}));
  server.join();
  ASSERT_EQ(seen.size(), 3u);
  const auto first = Json::parse(seen[0])["d"]["requestId"].get<std::string>();
  const auto n = std::stoull(first.substr(first.rfind('-') + 1));
  EXPECT_EQ(first, "vcd-A-" + std::to_string(n));
  EXPECT_EQ(Json::parse(seen[1])["d"]["requestId"], "vcd-B-" + std::to_string(n + 1));
  EXPECT_EQ(seen[2], R"({"d":{"requestData":{"scene":"Główna"},"requestId":"vcd-X-)" + std::to_string(n + 2) +
                         R"(","requestType":"X"},"op":6})");
}

// Once the connection has failed, the turn under way and every later one answer the failure,
// even those whose answers had come before it.
TEST_F(ObsClient, PipelineTurnsAfterAFailureAnswerIt) {
  const std::pair<std::function<void(Ws&)>, std::string> cases[] = {
      {[](Ws& ws) { ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send); },
       "OBS zamknął połączenie WebSocket."},
      {[](Ws& ws) { ws.close({boost::beast::websocket::close_code::going_away, "Server stopping."}); },
       "OBS zamknął połączenie: Server stopping. (1001). Sprawdź hasło WebSocket."},
  };
  for (const auto& [fault, text] : cases) {
    ScriptedServer server([&fault](Ws& ws) {
      greet(ws, kHelloNoAuth);
      std::vector<std::string> ids;
      for (int i = 0; i < 3; ++i) ids.push_back(test::read_json(ws)["d"]["requestId"]);
      test::send_text(ws, answer_to(ids[0], R"({"n":0})"));
      test::send_text(ws, answer_to(ids[2], R"({"n":2})"));
      fault(ws);
      test::drain(ws);
    });
    point_at(server.port());
    auto results = test::run([&]() -> Awaitable<std::vector<Result>> {
      auto c = co_await obs_connect(settings, std::nullopt, kFast);
      if (!c) co_return std::vector<Result>{std::unexpected(c.error())};
      ObsPipeline p(*c);
      for (const char* type : {"A", "B", "C"}) p.add(type, Json::object());
      std::vector<std::expected<Json, std::string>> answers;
      for (std::size_t i = 0; i < 3; ++i) answers.push_back(co_await p.take(i));
      co_return results_of(std::move(answers));
    }());
    const Result failed = std::unexpected(text);
    EXPECT_EQ(results, (std::vector<Result>{Result(R"({"n":0})"), failed, failed})) << text;
  }
}

// The end of the stream counts from the moment it is seen, also while no turn reads (the one
// before ran out of time): a turn that starts later answers it, even one whose answer had come.
TEST_F(ObsClient, PipelineFailureSeenBetweenTurnsAnswersTheLaterOnes) {
  ScriptedServer server([](Ws& ws) {
    greet(ws, kHelloNoAuth);
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) ids.push_back(test::read_json(ws)["d"]["requestId"]);
    test::send_text(ws, answer_to(ids[1], R"({"n":1})"));
    test::sleep_ms(700);
    ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    test::drain(ws);
  });
  point_at(server.port());
  auto results = test::run([&]() -> Awaitable<std::vector<Result>> {
    auto c = co_await obs_connect(settings, std::nullopt, {2000ms, 300ms, 300ms});
    if (!c) co_return std::vector<Result>{std::unexpected(c.error())};
    ObsPipeline p(*c);
    for (const char* type : {"A", "B"}) p.add(type, Json::object());
    std::vector<std::expected<Json, std::string>> answers;
    answers.push_back(co_await p.take(0));
    // The stream ends 0.7 s in, while nothing reads; B's turn starts 1.2 s in.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 900ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    answers.push_back(co_await p.take(1));
    co_return results_of(std::move(answers));
  }());
  EXPECT_EQ(results, (std::vector<Result>{std::unexpected(std::string("OBS nie odpowiedział na żądanie A.")),
                                          std::unexpected(std::string("OBS zamknął połączenie WebSocket."))}));
}

}  // namespace
}  // namespace vexo::obs
