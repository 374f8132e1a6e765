#pragma once
// The obs-websocket 5 client. Every OBS command opens one short connection of its own:
// obs_connect, one or more obs_request / obs_request_optional one after another (or an
// ObsPipeline, whose outcomes are the same), then obs_close on success (after a failure the
// connection is simply dropped). All operations are coroutines on the caller's executor; the I/O
// of one connection runs on a strand of its own. Failures are the Polish sentences the commands
// hand to the OBS page unchanged.
#include <atomic>
#include <utility>  // before Asio's awaitable, which uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "obs/obs_state.hpp"
#include "platform/credentials/credentials.hpp"

namespace vexo::obs {

// Objects keep their members in name order, numbers keep their kind (unsigned, signed, fraction).
using Json = nlohmann::json;

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// The time limits; the program always runs with these defaults.
struct ObsLimits {
  std::chrono::milliseconds connect{6000};  // TCP connection and WebSocket upgrade together
  std::chrono::milliseconds read{8000};     // each message, restarted after a ping or pong
  std::chrono::milliseconds request{8000};  // from the end of a request's send (or the start of its
                                            // turn in a pipeline) to its response
  // A limit that passes leaves the connection usable: the read it interrupted goes on, and what
  // it brings is the next message read.
};

// One open WebSocket to OBS Studio. Default-constructed it is empty; dropping it closes the TCP
// connection without a Close frame.
class ObsConnection {
 public:
  struct Impl;
  ObsConnection() = default;
  explicit ObsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ObsConnection(ObsConnection&&) noexcept = default;
  ObsConnection& operator=(ObsConnection&& other) noexcept;
  ObsConnection(const ObsConnection&) = delete;
  ObsConnection& operator=(const ObsConnection&) = delete;
  // Closes the socket (on the connection's strand); a read still in flight then ends.
  ~ObsConnection();

  explicit operator bool() const { return impl_ != nullptr; }
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Process-wide; the first request of the process carries the number 1.
inline std::atomic<std::uint64_t> obs_request_counter{1};

// "ws://{host}:{port}" with the host in canonical form (IPv6 in brackets).
std::expected<std::string, std::string> obs_ws_url(const ObsSettings& settings);

// Settings, password, connection, Hello / Identify / Identified.
Awaitable<std::expected<ObsConnection, std::string>> obs_connect(
    std::filesystem::path settings_path, std::optional<std::string> password, ObsLimits limits = {},
    platform::CredentialStoreSetup* store = nullptr);

// A message nested deeper than a fixed bound (far above anything OBS sends) is refused as not
// JSON, so no value from the peer is ever deeper than that; a response's data is moved to the
// caller, never copied.
Awaitable<std::expected<Json, std::string>> obs_read_message(ObsConnection& connection,
                                                             std::chrono::milliseconds limit);
Awaitable<std::expected<void, std::string>> obs_send_message(ObsConnection& connection, Json message);

// One request with a fresh id "vcd-{type}-{n}"; the responseData of the matching response.
Awaitable<std::expected<Json, std::string>> obs_request(ObsConnection& connection, std::string request_type,
                                                        Json request_data);
Awaitable<std::expected<Json, std::string>> obs_await_response(ObsConnection& connection, std::string request_id);
// As obs_request, with the failure dropped.
Awaitable<std::optional<Json>> obs_request_optional(ObsConnection& connection, std::string request_type,
                                                    Json request_data);

// Requests written ahead of their turn on one connection, each with the outcome it would have if
// the requests went out one after another. Turns come in the order the requests were added, which
// is also the order they are written, so an OBS that answers in order answers each turn no later
// than it would one by one:
// - a request's limit runs from the start of its turn (the end of the turn before), not from
//   its send;
// - an answer read ahead of its turn is kept for the turn; one whose turn is over is skipped;
// - a message that belongs to no request (no "d", not JSON, nested too deep), or a read that runs
//   out of time, fails the turn under way, which is the earliest request still waiting;
// - once the connection has failed (stream ended, close frame, transport error), every turn that
//   starts later answers that failure, even one whose answer had already come; the failure counts
//   from the moment it is seen, also while no turn reads.
// Each request takes its id from the counter as it is written. Nothing is read ahead of need.
class ObsPipeline {
 public:
  explicit ObsPipeline(ObsConnection& connection);
  ObsPipeline(const ObsPipeline&) = delete;
  ObsPipeline& operator=(const ObsPipeline&) = delete;

  // Queues a request as the last turn, written at the next take (or right after the reaction
  // that added it).
  std::size_t add(std::string type, Json data);
  // `react` gets the responseData as soon as a successful answer to request `index` is read,
  // ahead of its turn or in it; what it adds goes out at once.
  void on_answer(std::size_t index, std::function<void(const Json&)> react);
  // The turn of request `index`: its responseData or its error text. Turns are taken in the
  // order the requests were added, each once.
  Awaitable<std::expected<Json, std::string>> take(std::size_t index);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One Close frame with an empty payload, then the connection is gone; never waits, never fails.
Awaitable<void> obs_close(ObsConnection connection);

// The obs-websocket 5 authentication text: Base64(SHA-256(Base64(SHA-256(password + salt)) + challenge)).
std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge);

// The Polish text for a transport error description.
std::string obs_error_text(std::string_view description);

std::expected<std::string, std::string> require_challenge(const std::optional<std::string>& challenge);
std::expected<std::string, std::string> require_salt(const std::optional<std::string>& salt);
std::expected<std::string, std::string> require_password(const std::optional<std::string>& password);

// Member lookup that finds nothing in a value that is no object.
const Json* obs_member(const Json& value, std::string_view name);
// True when the value is held as an unsigned integer equal to n (7.0 and "7" are not 7).
bool obs_is_unsigned(const Json* value, std::uint64_t n);

}  // namespace vexo::obs
