#pragma once
// A scripted obs-websocket peer on loopback for what real OBS will not do: bad greetings,
// pings in the middle of a read, late answers, close frames of every kind, silence. Each
// accepted connection runs the script on the server's own thread with Beast's blocking calls.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexo::obs::test {

using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

class ScriptedServer {
 public:
  // The script gets the TCP connection before the WebSocket upgrade (call accept() first).
  using Script = std::function<void(Ws&)>;
  explicit ScriptedServer(Script script, int connections = 1);
  ~ScriptedServer();

  unsigned short port() const { return port_; }
  // Waits until every script has ended; a script that threw is recorded in errors().
  void join();
  std::vector<std::string> errors() const;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  Script script_;
  int connections_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

// A port on which nothing listens (bound once, then closed).
unsigned short closed_port();

// Script steps.
void accept(Ws& ws);
void send_text(Ws& ws, const std::string& text);
void send_json(Ws& ws, const nlohmann::json& value);
nlohmann::json read_json(Ws& ws);
std::string read_text(Ws& ws);
// Hello (as given), the Identify that comes back (returned), Identified.
std::string greet(Ws& ws, const nlohmann::json& hello = nullptr);
// Reads until the client goes away.
void drain(Ws& ws);
void sleep_ms(int ms);

}  // namespace vexo::obs::test
