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

std::string serve_in_order(Ws& ws, const Responder& respond, const std::function<void(const Request&)>& seen) {
  namespace websocket = boost::beast::websocket;
  bool close_frame = false;
  ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::close) close_frame = true;
  });
  boost::beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    ws.read(buffer, ec);
    if (ec) return close_frame ? "close frame" : "dropped";
    auto message = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
    buffer.clear();
    Request request{message["d"]["requestType"], message["d"]["requestData"], message["d"]["requestId"]};
    if (seen) seen(request);
    Reply reply = respond(request);
    std::this_thread::sleep_for(reply.delay);
    // A client that has already gone (after a failure, without reading the rest) fails the
    // write; the next read tells how it left.
    switch (reply.kind) {
      case Reply::Kind::Answer: {
        reply.d["requestId"] = request.id;
        reply.d["requestType"] = request.type;
        ws.text(true);
        ws.write(net::buffer(nlohmann::json{{"op", 7}, {"d", reply.d}}.dump()), ec);
        break;
      }
      case Reply::Kind::Text: {
        if (auto at = reply.text.find("@ID"); at != std::string::npos) reply.text.replace(at, 3, request.id);
        ws.text(true);
        ws.write(net::buffer(reply.text), ec);
        break;
      }
      case Reply::Kind::Silent: break;
      case Reply::Kind::Quit:
      case Reply::Kind::End:
        if (reply.kind == Reply::Kind::Quit) ws.close({websocket::close_code::going_away, "Server stopping."}, ec);
        else ws.next_layer().shutdown(tcp::socket::shutdown_send, ec);
        drain(ws);
        return "";
    }
  }
}

}  // namespace vexo::obs::test
