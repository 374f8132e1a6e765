#include "scripted_server.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>

namespace vexo::obs::test {
namespace net = boost::asio;
using tcp = net::ip::tcp;

ScriptedServer::ScriptedServer(Script script, int connections)
    : acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)),
      script_(std::move(script)),
      connections_(connections) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] {
    for (int i = 0; i < connections_; ++i) {
      Ws ws(io_);
      boost::system::error_code ec;
      acceptor_.accept(ws.next_layer(), ec);
      if (ec) return;
      try {
        script_(ws);
      } catch (const std::exception& e) {
        std::lock_guard lk(mutex_);
        errors_.push_back(e.what());
      }
    }
  });
}

ScriptedServer::~ScriptedServer() {
  // Wakes an accept that no client will ever satisfy.
  if (thread_.joinable()) {
    boost::system::error_code ec;
    for (int i = 0; i < connections_; ++i) {
      tcp::socket s(io_);
      s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port_), ec);
    }
    thread_.join();
  }
}

void ScriptedServer::join() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedServer::errors() const {
  std::lock_guard lk(mutex_);
  return errors_;
}

unsigned short closed_port() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

void accept(Ws& ws) { ws.accept(); }

void send_text(Ws& ws, const std::string& text) {
  ws.text(true);
  ws.write(net::buffer(text));
}

void send_json(Ws& ws, const nlohmann::json& value) { send_text(ws, value.dump()); }

std::string read_text(Ws& ws) {
  boost::beast::flat_buffer b;
  ws.read(b);
  return boost::beast::buffers_to_string(b.data());
}

nlohmann::json read_json(Ws& ws) { return nlohmann::json::parse(read_text(ws)); }

std::string greet(Ws& ws, const nlohmann::json& hello) {
  accept(ws);
  send_json(ws, hello.is_null() ? nlohmann::json::parse(R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1}})")
                                : hello);
  std::string identify = read_text(ws);
  send_text(ws, R"({"op":2,"d":{"negotiatedRpcVersion":1}})");
  return identify;
}

void drain(Ws& ws) {
  boost::system::error_code ec;
  boost::beast::flat_buffer b;
  while (!ec) {
    ws.read(b, ec);
    b.clear();
  }
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vexo::obs::test
