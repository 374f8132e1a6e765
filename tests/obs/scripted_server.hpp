#pragma once
// A scripted obs-websocket peer on loopback for what real OBS will not do: bad greetings,
// pings in the middle of a read, late answers, close frames of every kind, silence. Each
// accepted connection runs the script on the server's own thread with Beast's blocking calls.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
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

// One request as the peer read it.
struct Request {
  std::string type;
  nlohmann::json data;
  std::string id;
};

// What the peer does with a request after working on it for `delay`.
struct Reply {
  enum class Kind {
    Answer,  // a RequestResponse with `d`, requestId and requestType added
    Text,    // `text` as one text frame, "@ID" in it replaced by the request's id
    Silent,  // nothing
    Quit,    // a close frame, as OBS sends when it exits
    End,     // the end of the stream, without a close frame
  };
  Kind kind = Kind::Answer;
  nlohmann::json d = nullptr;
  std::string text{};
  std::chrono::milliseconds delay{0};
};
using Responder = std::function<Reply(const Request&)>;

// Serves requests as OBS does, one at a time in the order they arrive: each is read, worked on for
// its reply's delay (later requests wait meanwhile) and replied to before the next is read.
// `seen` gets each request as it is read. Returns how it ended: "close frame" or "dropped" when
// the client went, "" when a reply ended the connection.
std::string serve_in_order(Ws& ws, const Responder& respond, const std::function<void(const Request&)>& seen = nullptr);

}  // namespace vexo::obs::test
