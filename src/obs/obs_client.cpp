#include "obs/obs_client.hpp"

#include <sodium.h>

#include <array>
#include <cassert>
#include <deque>
#include <unordered_map>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include "common/fill.hpp"
#include "common/json_depth.hpp"
#include <vector>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "common/text.hpp"
#include "obs/obs_password.hpp"

namespace vexo::obs {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using net::use_awaitable;

namespace {

constexpr std::string_view kTimeoutText = "Przekroczono czas oczekiwania na odpowiedź OBS.";
constexpr std::string_view kConnectTimeoutText = "OBS nie odpowiedział. Uruchom OBS Studio i włącz serwer WebSocket.";
// Every frame is written with one call; requests stay far below this.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;
// OBS's messages nest a few levels; a message nested deeper than this is refused as it is read,
// so no value of a peer that reaches the program is deeper than this.
constexpr std::size_t kMaxMessageDepth = 128;

template <class T>
std::expected<T, std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace

struct ObsConnection::Impl : std::enable_shared_from_this<ObsConnection::Impl> {
  // OBS holds back a response while its previous one is unacknowledged (Nagle); when several
  // requests are in flight, our acknowledgement must not wait the delayed-ACK time (~40 ms on
  // Linux). The option does not stick, so it is set again before every read.
  void quick_ack() {
#ifdef __linux__
    int one = 1;
    (void)::setsockopt(ws.next_layer().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
  }

  using Strand = net::strand<net::any_io_executor>;
  using Clock = std::chrono::steady_clock;

  // What one finished read of the WebSocket brought.
  struct Outcome {
    error_code ec;
    std::string text;
  };

  Impl(Strand s, ObsLimits l) : strand(s), limits(l), ws(s), connect_timer(s), wake(s) {}

  Strand strand;
  ObsLimits limits;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;

  net::steady_timer connect_timer;
  bool connect_timed_out = false;

  // At most one read of the stream is in flight. A time limit that passes does not stop it, so the
  // connection stays usable: the message it brings later is what the next read gets.
  bool reading = false;
  std::optional<Outcome> outcome;
  // The waiting read sleeps on this timer; a finished read, a ping or pong (new read limit) and a
  // close frame cancel it.
  net::steady_timer wake;
  std::chrono::milliseconds read_limit{8000};
  Clock::time_point read_expiry = Clock::time_point::max();
  Clock::time_point request_expiry = Clock::time_point::max();
  bool request_timed_out = false;
  // The first failure of the connection: the stream ended, broke or was closed by OBS. A failed
  // stream must not be read or written again (Beast would start over on a broken frame state, or
  // answer a write after a close with a bare "operation canceled"), so every later read and send
  // answers it.
  std::optional<std::string> failure;

  static std::string failure_text(const error_code& ec) {
    const bool ended = ec == net::error::eof || ec == beast::http::error::end_of_stream;
    return ended ? std::string("OBS zamknął połączenie WebSocket.") : obs_error_text(ec.message());
  }

  void start_read() {
    reading = true;
    buffer.clear();
    quick_ack();
    // Keeps the connection alive until the read ends; dropping the connection closes the socket.
    // The handler runs on the stream's executor, the strand.
    ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
      self->reading = false;
      // The stream's end or break counts from the moment it is seen, as a close frame does,
      // even when no turn is reading (one timed out): every turn that starts later answers it.
      if (ec && !self->failure) self->failure = failure_text(ec);
      self->outcome = Outcome{ec, ec ? std::string() : beast::buffers_to_string(self->buffer.data())};
      self->buffer.clear();
      self->wake.cancel();
    });
  }
};

ObsConnection& ObsConnection::operator=(ObsConnection&& other) noexcept {
  if (this != &other) {
    ObsConnection old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ObsConnection::~ObsConnection() {
  if (!impl_) return;
  auto strand = impl_->strand;
  net::post(strand, [s = std::move(impl_)] {
    error_code ignored;
    s->ws.next_layer().close(ignored);
  });
}

namespace {

using Impl = ObsConnection::Impl;
using ImplPtr = std::shared_ptr<Impl>;

std::string close_detail(const websocket::close_reason& cr) {
  if (cr.code == websocket::close_code::none) return "bez szczegółów";
  return fill("{} ({})", std::string(cr.reason.data(), cr.reason.size()), static_cast<unsigned>(cr.code));
}

// One message within `limit` (and within the running request's limit, when one runs). When the
// request's limit is what passed, `request_timed_out` is set.
Awaitable<std::expected<Json, std::string>> read_body(ImplPtr s, std::chrono::milliseconds limit) {
  if (s->failure) co_return fail<Json>(*s->failure);
  s->read_limit = limit;
  s->read_expiry = Impl::Clock::now() + limit;
  for (;;) {
    if (s->failure) break;  // a close frame came meanwhile
    if (!s->outcome && !s->reading) s->start_read();
    if (s->outcome) break;
    const auto now = Impl::Clock::now();
    if (now >= s->request_expiry) {
      s->request_timed_out = true;
      s->read_expiry = Impl::Clock::time_point::max();
      co_return fail<Json>(std::string(kTimeoutText));
    }
    if (now >= s->read_expiry) {
      s->read_expiry = Impl::Clock::time_point::max();
      co_return fail<Json>(std::string(kTimeoutText));
    }
    s->wake.expires_at(std::min(s->read_expiry, s->request_expiry));
    error_code ignored;
    co_await s->wake.async_wait(net::redirect_error(use_awaitable, ignored));
  }
  s->read_expiry = Impl::Clock::time_point::max();
  if (s->failure) co_return fail<Json>(*s->failure);
  Impl::Outcome out = std::move(*s->outcome);
  s->outcome.reset();
  if (out.ec) {
    if (!s->failure) s->failure = Impl::failure_text(out.ec);
    co_return fail<Json>(*s->failure);
  }
  if (auto at = json_too_deep_at(out.text, kMaxMessageDepth)) {
    co_return fail<Json>(fill("OBS zwrócił nieprawidłowy JSON: nested deeper than {} levels at byte {}",
                              kMaxMessageDepth, *at + 1));
  }
  // Text and binary frames alike carry JSON.
  try {
    co_return Json::parse(out.text);
  } catch (const Json::exception& e) {
    co_return fail<Json>(fill("OBS zwrócił nieprawidłowy JSON: {}", e.what()));
  }
}

Awaitable<std::expected<void, std::string>> send_body(ImplPtr s, Json message) {
  if (s->failure) co_return std::unexpected(*s->failure);
  std::string text;
  try {
    text = message.dump();
  } catch (const Json::exception& e) {
    co_return std::unexpected(fill("Nie udało się zakodować żądania OBS: {}", e.what()));
  }
  s->ws.text(true);
  error_code ec;
  co_await s->ws.async_write(net::buffer(text), net::redirect_error(use_awaitable, ec));
  if (ec) {
    s->failure = obs_error_text(ec.message());
    co_return std::unexpected(*s->failure);
  }
  co_return std::expected<void, std::string>();
}

// The "d" of a message, to move from.
Json* data_of(Json& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("d");
  return it == message.end() ? nullptr : &*it;
}

// What the "d" of a matching RequestResponse answers: its responseData, moved out of the
// message (a copy would recurse once per level of whatever OBS nested there), or the refusal text.
std::expected<Json, std::string> response_of(Json& d) {
  const Json* status = obs_member(d, "requestStatus");
  if (!status) return fail<Json>("Odpowiedź OBS nie zawiera statusu żądania.");
  const Json* result = obs_member(*status, "result");
  if (result && result->is_boolean() && result->get<bool>()) {
    auto data = d.find("responseData");
    if (data == d.end()) return Json::object();
    return std::move(*data);
  }
  const Json* comment = obs_member(*status, "comment");
  const Json* code = obs_member(*status, "code");
  std::int64_t code_value = 0;
  if (code && code->is_number_integer() && !code->is_number_unsigned()) {
    code_value = code->get<std::int64_t>();
  } else if (code && code->is_number_unsigned() &&
             code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    code_value = static_cast<std::int64_t>(code->get<std::uint64_t>());
  }
  const std::string comment_text =
      comment && comment->is_string() ? comment->get<std::string>() : std::string("OBS odrzucił żądanie");
  return fail<Json>(fill("OBS: {} (kod {})", comment_text, code_value));
}

Awaitable<std::expected<Json, std::string>> await_body(ImplPtr s, std::string id) {
  for (;;) {
    auto message = co_await read_body(s, s->limits.read);
    if (!message) co_return std::move(message);
    if (!obs_is_unsigned(obs_member(*message, "op"), 7)) continue;  // events, stray Hello/Identified
    Json* d = data_of(*message);
    if (!d) co_return fail<Json>("Odpowiedź OBS nie zawiera danych.");
    const Json* rid = obs_member(*d, "requestId");
    if (!rid || !rid->is_string() || rid->get_ref<const std::string&>() != id) continue;  // a late answer
    co_return response_of(*d);
  }
}

Awaitable<std::expected<Json, std::string>> request_body(ImplPtr s, std::string type, Json data) {
  const std::uint64_t n = obs_request_counter.fetch_add(1, std::memory_order_seq_cst);
  const std::string id = fill("vcd-{}-{}", type, n);
  Json d = Json::object();
  d["requestData"] = std::move(data);
  d["requestId"] = id;
  d["requestType"] = type;
  Json message = Json::object();
  message["d"] = std::move(d);
  message["op"] = 6u;
  if (auto sent = co_await send_body(s, std::move(message)); !sent) co_return fail<Json>(sent.error());
  // The limit counts from the end of the send, over every read it takes.
  s->request_expiry = Impl::Clock::now() + s->limits.request;
  s->request_timed_out = false;
  auto response = co_await await_body(s, id);
  s->request_expiry = Impl::Clock::time_point::max();
  if (!response && s->request_timed_out) co_return fail<Json>(fill("OBS nie odpowiedział na żądanie {}.", type));
  co_return std::move(response);
}

}  // namespace

struct ObsPipeline::State {
  using Result = std::expected<Json, std::string>;
  struct Entry {
    std::string type;
    Json data;
    // An answer read ahead of the turn, or a failure to write the request.
    std::optional<Result> early;
    bool turn_over = false;
    std::function<void(const Json&)> react;
  };

  explicit State(ImplPtr impl) : s(std::move(impl)) {}

  ImplPtr s;
  std::deque<Entry> entries;  // stable references while reactions add more
  std::size_t written = 0;
  std::size_t next_turn = 0;
  std::unordered_map<std::string, std::size_t> by_id;
};

namespace {

using PipelineState = std::shared_ptr<ObsPipeline::State>;

// Writes what has been added and not written yet, in order. After a failed send nothing more is
// written: every later turn answers the connection's failure.
Awaitable<void> flush_body(PipelineState p) {
  while (p->written < p->entries.size() && !p->s->failure) {
    const std::size_t index = p->written++;
    auto& entry = p->entries[index];
    const std::uint64_t n = obs_request_counter.fetch_add(1, std::memory_order_seq_cst);
    std::string id = fill("vcd-{}-{}", entry.type, n);
    Json d = Json::object();
    d["requestData"] = std::move(entry.data);
    d["requestId"] = id;
    d["requestType"] = entry.type;
    Json message = Json::object();
    message["d"] = std::move(d);
    message["op"] = 6u;
    p->by_id.emplace(std::move(id), index);
    auto sent = co_await send_body(p->s, std::move(message));
    if (!sent) p->entries[index].early = fail<Json>(sent.error());
  }
}

// A successful answer has been read for `index`: its reaction runs and what it added goes out.
Awaitable<void> react_to(PipelineState p, std::size_t index, const Json& response) {
  if (auto react = p->entries[index].react) {
    react(response);
    co_await flush_body(p);
  }
}

Awaitable<std::expected<Json, std::string>> take_body(PipelineState p, std::size_t index) {
  assert(index == p->next_turn && "turns are taken in the order the requests were added");
  p->next_turn = index + 1;
  co_await flush_body(p);
  const ImplPtr& s = p->s;
  auto& entry = p->entries[index];
  entry.turn_over = true;  // from here on, a second answer to it is a late one
  if (s->failure) co_return fail<Json>(*s->failure);
  if (entry.early) co_return std::move(*entry.early);
  // The limit counts from the start of the turn, where the request would have been sent.
  s->request_expiry = Impl::Clock::now() + s->limits.request;
  struct EndOfTurn {
    Impl& impl;
    ~EndOfTurn() { impl.request_expiry = Impl::Clock::time_point::max(); }
  } end_of_turn{*s};
  // Every earlier turn is over and this one has no answer yet, so this is the earliest request
  // still waiting: a frame that belongs to no request fails it, as it would one by one.
  for (;;) {
    s->request_timed_out = false;
    auto message = co_await read_body(s, s->limits.read);
    if (!message) {
      if (s->request_timed_out) co_return fail<Json>(fill("OBS nie odpowiedział na żądanie {}.", entry.type));
      co_return std::move(message);
    }
    if (!obs_is_unsigned(obs_member(*message, "op"), 7)) continue;
    Json* d = data_of(*message);
    if (!d) co_return fail<Json>("Odpowiedź OBS nie zawiera danych.");
    const Json* rid = obs_member(*d, "requestId");
    if (!rid || !rid->is_string()) continue;
    auto found = p->by_id.find(rid->get_ref<const std::string&>());
    if (found == p->by_id.end()) continue;  // not ours
    const std::size_t j = found->second;
    auto& other = p->entries[j];
    if (j != index && (other.turn_over || other.early)) continue;  // a late or repeated answer
    auto response = response_of(*d);
    if (response) co_await react_to(p, j, *response);
    if (j == index) co_return std::move(response);
    other.early = std::move(response);
  }
}

struct Target {
  std::vector<tcp::endpoint> endpoints;
  std::string host_header;
};

// The address to connect to, from the host as obs_ws_url writes it. "localhost" is never looked
// up: it always means the loopback addresses, so no name service can point it elsewhere.
Target target_of(const std::string& url_host, std::uint16_t port) {
  Target t;
  t.host_header = fill("{}:{}", url_host, port);
  if (url_host == "localhost") {
    t.endpoints = {tcp::endpoint(net::ip::address_v4::loopback(), port), tcp::endpoint(net::ip::address_v6::loopback(), port)};
    return t;
  }
  std::string bare = url_host;
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  t.endpoints = {tcp::endpoint(net::ip::make_address(bare), port)};
  return t;
}

Awaitable<std::expected<void, std::string>> connect_body(ImplPtr s, Target target,
                                                          std::optional<std::string> password) {
  s->ws.control_callback([raw = s.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      if (!raw->failure) {
        raw->failure = fill("OBS zamknął połączenie: {}. Sprawdź hasło WebSocket.", close_detail(raw->ws.reason()));
      }
    } else {
      // A ping (answered by the stream with the same payload) or a pong gives the read its full
      // time again.
      raw->read_expiry = Impl::Clock::now() + raw->read_limit;
    }
    raw->wake.cancel();
  });
  s->ws.auto_fragment(false);
  s->ws.write_buffer_bytes(kWriteBufferBytes);
  s->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));

  // TCP connection and upgrade together; when the limit passes the socket is closed, which ends
  // whatever step is under way, and no further address is tried.
  s->connect_timer.expires_after(s->limits.connect);
  s->connect_timer.async_wait([weak = std::weak_ptr<Impl>(s)](error_code ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    self->connect_timed_out = true;
    error_code ignored;
    self->ws.next_layer().close(ignored);
  });
  error_code ec;
  co_await net::async_connect(
      s->ws.next_layer(), target.endpoints,
      [raw = s.get()](const error_code&, const tcp::endpoint&) { return !raw->connect_timed_out; },
      net::redirect_error(use_awaitable, ec));
  if (!ec && !s->connect_timed_out) {
    // Small frames must not wait for acknowledgements.
    s->ws.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) co_await s->ws.async_handshake(target.host_header, "/", net::redirect_error(use_awaitable, ec));
  }
  s->connect_timer.cancel();
  if (s->connect_timed_out) co_return std::unexpected(std::string(kConnectTimeoutText));
  if (ec) co_return std::unexpected(obs_error_text(ec.message()));

  auto hello = co_await read_body(s, s->limits.read);
  if (!hello) co_return std::unexpected(hello.error());
  if (!obs_is_unsigned(obs_member(*hello, "op"), 0)) {
    co_return std::unexpected(std::string("OBS zwrócił nieprawidłowe powitanie protokołu WebSocket."));
  }
  const Json* hello_d = obs_member(*hello, "d");
  if (!hello_d) co_return std::unexpected(std::string("W odpowiedzi OBS brakuje danych protokołu."));
  // The smaller of 1 and what OBS offers; 1 when it offers nothing usable.
  const unsigned rpc_version = obs_is_unsigned(obs_member(*hello_d, "rpcVersion"), 0) ? 0u : 1u;

  std::optional<std::string> authentication;
  if (const Json* auth = obs_member(*hello_d, "authentication")) {
    auto text_member = [auth](std::string_view name) -> std::optional<std::string> {
      const Json* v = obs_member(*auth, name);
      if (v && v->is_string()) return v->get<std::string>();
      return std::nullopt;
    };
    auto challenge = require_challenge(text_member("challenge"));
    if (!challenge) co_return std::unexpected(challenge.error());
    auto salt = require_salt(text_member("salt"));
    if (!salt) co_return std::unexpected(salt.error());
    auto pw = require_password(password);
    if (!pw) co_return std::unexpected(pw.error());
    authentication = obs_auth_string(*pw, *salt, *challenge);
  }

  Json d = Json::object();
  if (authentication) d["authentication"] = *authentication;
  d["eventSubscriptions"] = 0u;
  d["rpcVersion"] = rpc_version;
  Json identify = Json::object();
  identify["d"] = std::move(d);
  identify["op"] = 1u;
  if (auto sent = co_await send_body(s, std::move(identify)); !sent) co_return sent;

  for (;;) {
    auto message = co_await read_body(s, s->limits.read);
    if (!message) co_return std::unexpected(message.error());
    const Json* op = obs_member(*message, "op");
    if (obs_is_unsigned(op, 0) || obs_is_unsigned(op, 5)) continue;
    if (obs_is_unsigned(op, 2)) co_return std::expected<void, std::string>();
    co_return std::unexpected(std::string("OBS nie potwierdził uwierzytelnienia połączenia WebSocket."));
  }
}

Awaitable<void> close_body(ImplPtr s) {
  auto& sock = s->ws.next_layer();
  error_code ec;
  // A masked Close frame with an empty payload; nothing waits for OBS's answer.
  std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
  randombytes_buf(frame.data() + 2, 4);
  sock.non_blocking(true, ec);
  if (!ec) sock.write_some(net::buffer(frame), ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // Unread input would turn the close into a reset; drop what has already arrived.
  std::array<char, 4096> sink{};
  for (int i = 0; i < 64; ++i) {
    sock.read_some(net::buffer(sink), ec);
    if (ec) break;
  }
  sock.close(ec);
  co_return;
}

template <class T>
Awaitable<T> on_strand(const ImplPtr& s, Awaitable<T> body) {
  co_return co_await net::co_spawn(s->strand, std::move(body), use_awaitable);
}

}  // namespace

const Json* obs_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

bool obs_is_unsigned(const Json* value, std::uint64_t n) {
  return value && value->is_number_unsigned() && value->get<std::uint64_t>() == n;
}

std::expected<std::string, std::string> obs_ws_url(const ObsSettings& settings) {
  if (auto ok = validate_obs_settings(settings); !ok) return std::unexpected(ok.error());
  std::string_view h = trim_unicode(settings.host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::string host = ascii_lower(h);
  error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (!ec && address.is_v4()) host = address.to_string();
  else if (!ec && address.is_v6()) host = "[" + address.to_string() + "]";
  return fill("ws://{}:{}", host, settings.port);
}

Awaitable<std::expected<ObsConnection, std::string>> obs_connect(std::filesystem::path settings_path,
                                                                 std::optional<std::string> password,
                                                                 ObsLimits limits,
                                                                 platform::CredentialStoreSetup* store) {
  auto settings = load_obs_settings(settings_path);
  if (!settings) co_return fail<ObsConnection>(settings.error());
  auto resolved = resolve_obs_password(settings_path, password, store ? *store : platform::credential_store_setup());
  if (!resolved) co_return fail<ObsConnection>(resolved.error());
  auto url = obs_ws_url(*settings);
  if (!url) co_return fail<ObsConnection>(url.error());
  // "ws://" host ":" port, the host already canonical.
  const std::string_view rest = std::string_view(*url).substr(5);
  const std::string url_host(rest.substr(0, rest.rfind(':')));

  auto executor = co_await net::this_coro::executor;
  auto s = std::make_shared<Impl>(net::make_strand(executor), limits);
  // Owned from the start, so a failed handshake closes the socket as it is dropped.
  ObsConnection connection(s);
  auto done = co_await net::co_spawn(s->strand, connect_body(s, target_of(url_host, settings->port), std::move(*resolved)),
                                     use_awaitable);
  s.reset();
  if (!done) co_return fail<ObsConnection>(done.error());
  co_return std::move(connection);
}

Awaitable<std::expected<Json, std::string>> obs_read_message(ObsConnection& connection,
                                                             std::chrono::milliseconds limit) {
  auto s = connection.impl();
  co_return co_await on_strand(s, read_body(s, limit));
}

Awaitable<std::expected<void, std::string>> obs_send_message(ObsConnection& connection, Json message) {
  auto s = connection.impl();
  co_return co_await on_strand(s, send_body(s, std::move(message)));
}

Awaitable<std::expected<Json, std::string>> obs_request(ObsConnection& connection, std::string request_type,
                                                        Json request_data) {
  auto s = connection.impl();
  co_return co_await on_strand(s, request_body(s, std::move(request_type), std::move(request_data)));
}

Awaitable<std::expected<Json, std::string>> obs_await_response(ObsConnection& connection, std::string request_id) {
  auto s = connection.impl();
  co_return co_await on_strand(s, await_body(s, std::move(request_id)));
}

ObsPipeline::ObsPipeline(ObsConnection& connection) : state_(std::make_shared<State>(connection.impl())) {}

std::size_t ObsPipeline::add(std::string type, Json data) {
  state_->entries.push_back({std::move(type), std::move(data), std::nullopt, false, nullptr});
  return state_->entries.size() - 1;
}

void ObsPipeline::on_answer(std::size_t index, std::function<void(const Json&)> react) {
  state_->entries[index].react = std::move(react);
}

Awaitable<std::expected<Json, std::string>> ObsPipeline::take(std::size_t index) {
  co_return co_await on_strand(state_->s, take_body(state_, index));
}

Awaitable<std::optional<Json>> obs_request_optional(ObsConnection& connection, std::string request_type,
                                                    Json request_data) {
  auto response = co_await obs_request(connection, std::move(request_type), std::move(request_data));
  if (!response) co_return std::nullopt;
  co_return std::move(*response);
}

Awaitable<void> obs_close(ObsConnection connection) {
  auto s = connection.impl();
  if (!s) co_return;
  co_await net::co_spawn(s->strand, close_body(s), use_awaitable);
}

std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge) {
  if (sodium_init() < 0) return {};
  auto sha_b64 = [](std::string_view a, std::string_view b) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(a.data()), a.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string(out);
  };
  return sha_b64(sha_b64(password, salt), challenge);
}

std::string obs_error_text(std::string_view description) {
  const std::string e = ascii_lower(description);
  if (e.find("connection refused") != std::string::npos || e.find("actively refused") != std::string::npos ||
      e.find("os error 10061") != std::string::npos) {
    return "Nie można połączyć z OBS. Uruchom OBS Studio, włącz serwer WebSocket i sprawdź port 4455.";
  }
  if (e.find("authentication") != std::string::npos || e.find("4009") != std::string::npos) {
    return "OBS odrzucił uwierzytelnienie. Sprawdź hasło serwera WebSocket.";
  }
  return fill("Błąd połączenia z OBS: {}", description);
}

std::expected<std::string, std::string> require_challenge(const std::optional<std::string>& challenge) {
  if (!challenge) return std::unexpected(std::string("OBS nie przekazał challenge uwierzytelniania."));
  return *challenge;
}

std::expected<std::string, std::string> require_salt(const std::optional<std::string>& salt) {
  if (!salt) return std::unexpected(std::string("OBS nie przekazał salt uwierzytelniania."));
  return *salt;
}

std::expected<std::string, std::string> require_password(const std::optional<std::string>& password) {
  if (!password) return std::unexpected(std::string("OBS wymaga hasła WebSocket. Wpisz hasło z ustawień OBS Studio."));
  return *password;
}

}  // namespace vexo::obs
