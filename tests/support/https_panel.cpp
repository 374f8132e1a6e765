/*
 * Runs a local HTTPS server, plus a plain-TCP twin, on loopback for tests, with all network work
 * on one background thread. Each accepted socket becomes a self-owning Session: it reads a
 * request, passes it to the shared Router, which logs it and picks a handler by path, then writes
 * the answer whole, chunked, delayed, streamed, or never. The Router is the only state the test
 * thread and the I/O thread share, so every access to it takes its mutex. The constructor opens
 * both listeners before the thread starts, and the destructor joins that thread before anything is
 * freed.
 */
#include "support/https_panel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <thread>

#include "common/http_route.hpp"
#include "common/text.hpp"

#ifndef VEXO_TEST_CERT_DIR
#error "VEXO_TEST_CERT_DIR must name the folder with the generated test certificates"
#endif
#ifndef VEXO_TEST_PANEL_HOST
#error "VEXO_TEST_PANEL_HOST must name the test panel host"
#endif

namespace vexo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

const std::string kCertDir = VEXO_TEST_CERT_DIR;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("HttpsPanel: cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Drops the query: "/a/b?x=1" gives "/a/b". Without a '?', find returns npos and the whole target
// is kept.
std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// Routes, and the record of every request received.
struct Router {
  mutable std::mutex mutex;
  std::map<std::string, std::function<PanelResponse(const PanelRequest&)>, std::less<>> routes;
  std::vector<PanelRequest> log;

  // Every request is logged, routed or not, before lookup. The handler is copied out under the
  // lock and run after it is released, so a handler may call route() without deadlocking.
  PanelResponse answer(const PanelRequest& req) {
    std::function<PanelResponse(const PanelRequest&)> handler;
    {
      std::lock_guard lock(mutex);
      log.push_back(req);
      auto it = routes.find(path_of(req.target));
      if (it != routes.end()) handler = it->second;
    }
    if (!handler) {
      PanelResponse r = PanelResponse::with_status(404, "not found");
      r.headers.emplace_back("Content-Type", "text/plain");
      return r;
    }
    return handler(req);
  }
};

}  // namespace

// Linear scan comparing lowercased names, so "content-type" matches "Content-Type". When a name
// repeats, the first value is returned.
std::optional<std::string> PanelRequest::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == wanted) return v;
  return std::nullopt;
}

PanelResponse PanelResponse::with_status(unsigned status, std::string body) {
  PanelResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The body stays empty; write() then adds Content-Length: 0 because no length header is present.
PanelResponse PanelResponse::redirect(std::string location, unsigned status) {
  PanelResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

namespace {

// One connection, over TLS or (for tests of what must not be reached) plain TCP.
template <bool Tls>
class Session : public std::enable_shared_from_this<Session<Tls>> {
  using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using std::enable_shared_from_this<Session<Tls>>::shared_from_this;

 public:
  // The requires clauses pick the constructor per template argument: only the TLS session wraps
  // the socket in an ssl_stream built from the shared context.
  Session(tcp::socket socket, ssl::context& tls, Router& panel)
    requires Tls
      : stream_(std::move(socket), tls), timer_(stream_.get_executor()), panel_(panel) {}
  Session(tcp::socket socket, Router& panel)
    requires(!Tls)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), panel_(panel) {}

  // The handshake gets 30 seconds. When it fails, no handler keeps the shared_ptr, so the session
  // is simply destroyed.
  void start() {
    if constexpr (Tls) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  // The message is reset so each request on a kept-alive connection starts from an empty one.
  void read() {
    request_ = {};
    // No time limit while waiting: a client may keep an idle connection open.
    beast::get_lowest_layer(stream_).expires_never();
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->handle();
                     });
  }

  // Only method, target and headers are copied; the request body is not passed to handlers. Hang
  // takes precedence over delay, and delay over an immediate write.
  void handle() {
    PanelRequest req;
    req.method = std::string(request_.method_string());
    req.target = std::string(request_.target());
    for (const auto& field : request_)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    response_ = panel_.answer(req);
    if (response_.hang) {
      // Keep reading so that the session ends when the client gives up.
      hang();
      return;
    }
    // If the timer wait ends with an error, nothing is written.
    if (response_.delay.count() > 0) {
      timer_.expires_after(response_.delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->write();
      });
      return;
    }
    write();
  }

  // The 512-byte scratch buffer is captured in the handler so it lives until the read completes.
  // Data is read and discarded until the client closes, and only then does the session close.
  void hang() {
    auto sink = std::make_shared<std::array<char, 512>>();
    stream_.async_read_some(asio::buffer(*sink),
                            [self = shared_from_this(), sink](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->hang();
                            });
  }

  // A body made while it is sent, piece by piece; the connection closes after it.
  void write_stream() {
    // The head is built by hand because the body does not exist yet; a status of 200 gives
    // "HTTP/1.1 200 OK". Without stream_length there is no Content-Length, so the client learns
    // the end of the body from the closed connection.
    std::string head = "HTTP/1.1 " + std::to_string(response_.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(response_.status))) + "\r\n";
    for (const auto& [k, v] : response_.headers) head += k + ": " + v + "\r\n";
    if (response_.stream_length) head += "Content-Length: " + std::to_string(*response_.stream_length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    send_piece(std::make_shared<std::string>(std::move(head)));
  }

  // Capturing `piece` keeps its bytes alive until async_write is done. After each piece the
  // session waits stream_pause, if it is set, before asking for the next.
  void send_piece(std::shared_ptr<std::string> piece) {
    asio::async_write(stream_, asio::buffer(*piece), [self = shared_from_this(), piece](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (self->response_.stream_pause.count() == 0) return self->next_piece();
      self->timer_.expires_after(self->response_.stream_pause);
      self->timer_.async_wait([self](beast::error_code waited) {
        if (!waited) self->next_piece();
      });
    });
  }

  // streamed_ counts body bytes only, because the head goes through send_piece without passing
  // here. With 1000-byte pieces, stream is called with 0, 1000, 2000 and so on, until it returns
  // an empty piece, which closes the connection.
  void next_piece() {
    auto piece = std::make_shared<std::string>(response_.stream(streamed_));
    if (piece->empty()) return close();
    streamed_ += piece->size();
    send_piece(std::move(piece));
  }

  // A Content-Length supplied by the handler is kept, not replaced. Keep-alive mirrors what the
  // request asked for.
  void write() {
    if (response_.stream) return write_stream();
    const bool head = request_.method() == http::verb::head;
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response_.status), request_.version());
    bool has_length = false;
    for (const auto& [k, v] : response_.headers) {
      res->insert(k, v);
      if (ascii_lower(k) == "content-length") has_length = true;
    }
    res->keep_alive(request_.keep_alive());
    // A HEAD request never takes the chunked branch; it gets a Content-Length equal to the body's
    // size, but no body.
    if (response_.chunked && !head) {
      res->chunked(true);
      res->body() = std::move(response_.body);
    } else {
      if (!has_length) res->content_length(response_.body.size());
      if (!head) res->body() = std::move(response_.body);
    }
    // Both `res` and the serializer are captured so they outlive the asynchronous header write.
    if (head) {
      // Headers only; the serializer would otherwise add the body.
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
      http::async_write_header(stream_, *sr,
                               [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t) {
                                 self->after_write(ec, res->keep_alive());
                               });
      return;
    }
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        self->after_write(ec, res->keep_alive());
                      });
  }

  // On keep-alive the same session reads the next request, which is why several requests can share
  // one counted connection.
  void after_write(beast::error_code ec, bool keep_alive) {
    if (ec) return close();
    if (keep_alive) return read();
    close();
  }

  // The TLS shutdown gets two seconds, and the socket is closed whatever its result.
  void close() {
    if constexpr (Tls) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
    }
  }

  Stream stream_;
  asio::steady_timer timer_;
  Router& panel_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  PanelResponse response_;
  // Offset passed to the next stream() call.
  uint64_t streamed_ = 0;
};

}  // namespace

struct HttpsPanel::Impl {
  // The TLS context must outlive every session, so it comes before the io_context.
  ssl::context tls{ssl::context::tls_server};
  Router router;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp::acceptor plain_acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;
  uint16_t plain_port = 0;
  // Only the TLS acceptor increments this; plain connections are not counted.
  std::atomic<size_t> connections{0};
  std::string ca_file = kCertDir + "/ca.crt";

  void accept();
  void accept_plain();
};

// The accept is re-armed after each attempt, including failed ones. It stops only when the
// operation is aborted or the acceptor is closed.
void HttpsPanel::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      ++connections;
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session<true>>(std::move(socket), tls, router)->start();
    }
    accept();
  });
}

void HttpsPanel::Impl::accept_plain() {
  plain_acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !plain_acceptor.is_open()) return;
    if (!ec) std::make_shared<Session<false>>(std::move(socket), router)->start();
    accept_plain();
  });
}

// Allows TLS 1.2 and later only. read_file throws runtime_error when a certificate file is
// missing. Port 0 lets the system choose a free port, which is then read back. The thread starts
// last, so run() finds the pending accepts and does not return at once.
HttpsPanel::HttpsPanel() : impl_(std::make_unique<Impl>()) {
  auto& tls = impl_->tls;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  std::string cert = read_file(kCertDir + "/server.crt");
  std::string key = read_file(kCertDir + "/server.key");
  tls.use_certificate_chain(asio::buffer(cert));
  tls.use_private_key(asio::buffer(key), ssl::context::pem);

  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->plain_acceptor.open(endpoint.protocol());
  impl_->plain_acceptor.bind(endpoint);
  impl_->plain_acceptor.listen();
  impl_->plain_port = impl_->plain_acceptor.local_endpoint().port();
  impl_->accept_plain();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// Joining the thread before impl_ is destroyed means no handler runs against a freed Impl.
HttpsPanel::~HttpsPanel() {
  asio::post(impl_->ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->plain_acceptor.close(ignored);
  });
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t HttpsPanel::port() const { return impl_->port; }
uint16_t HttpsPanel::plain_port() const { return impl_->plain_port; }
std::string HttpsPanel::plain_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->plain_port) + std::string(path);
}
const std::string& HttpsPanel::ca_file() const { return impl_->ca_file; }

// The hash is read from the file on each call, so a missing file throws here.
std::string HttpsPanel::spki_hash() const {
  return std::string(trim_unicode(read_file(kCertDir + "/server.spki")));
}

// The function-local static is initialised once, on the first call.
const std::string& HttpsPanel::host() {
  static const std::string h = VEXO_TEST_PANEL_HOST;
  return h;
}

std::string HttpsPanel::url(std::string_view path) { return "https://" + host() + std::string(path); }

std::string HttpsPanel::host_resolver_rules() const {
  return "MAP " + host() + ":443 127.0.0.1:" + std::to_string(port());
}

// Takes the same mutex as Router::answer, so routes may change while the server is answering.
void HttpsPanel::route(std::string path,
                       std::function<PanelResponse(const PanelRequest&)> handler) {
  std::lock_guard lock(impl_->router.mutex);
  impl_->router.routes[std::move(path)] = std::move(handler);
}

void HttpsPanel::use_for_curl() {
  HttpRoute r;
  r.connect_to.push_back(host() + ":443:127.0.0.1:" + std::to_string(port()));
  r.ca_file = ca_file();
  set_http_route(std::move(r));
}

// request_count("/a") counts both "/a" and "/a?x=1", while request_count("/a?x=1") counts only
// that exact target.
size_t HttpsPanel::request_count(std::string_view path) const {
  const bool whole = path.find('?') != std::string_view::npos;
  std::lock_guard lock(impl_->router.mutex);
  size_t n = 0;
  for (const auto& r : impl_->router.log)
    if (whole ? r.target == path : path_of(r.target) == path) ++n;
  return n;
}

size_t HttpsPanel::connection_count() const { return impl_->connections.load(); }

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<PanelRequest> HttpsPanel::requests() const {
  std::lock_guard lock(impl_->router.mutex);
  return impl_->router.log;
}

}  // namespace vexo::testing
