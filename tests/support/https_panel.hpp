#pragma once
// A local HTTPS server that stands in for the panel in tests. It listens on 127.0.0.1 on a free
// port with a certificate for the test panel host, signed by a test CA made at build time.
// libcurl reaches it through vexo::set_http_route (use_for_curl) and Chromium through
// host_resolver_rules() plus spki_hash(), so the program keeps its real addresses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::testing {

struct PanelRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct PanelResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // chunked transfer coding, no Content-Length
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool hang = false;     // never answer; the connection stays open until the client leaves
  // A body made while it is sent: stream(offset) gives the bytes from `offset` on, an empty
  // piece ends it; `stream_pause` passes between two pieces. The length is announced when set;
  // the connection closes after the body. For bodies too large or too slow to hold in `body`.
  std::function<std::string(uint64_t offset)> stream;
  std::optional<uint64_t> stream_length;
  std::chrono::milliseconds stream_pause{0};

  static PanelResponse with_status(unsigned status, std::string body = {});
  static PanelResponse redirect(std::string location, unsigned status = 302);
};

class HttpsPanel {
 public:
  HttpsPanel();
  ~HttpsPanel();
  HttpsPanel(const HttpsPanel&) = delete;
  HttpsPanel& operator=(const HttpsPanel&) = delete;

  uint16_t port() const;
  // The same routes over plain HTTP on another loopback port, for what must not be reached
  // without TLS; plain_url gives "http://127.0.0.1:<port>" + path.
  uint16_t plain_port() const;
  std::string plain_url(std::string_view path) const;
  // PEM file of the test CA (for CURLOPT_CAINFO).
  const std::string& ca_file() const;
  // Base64 SHA-256 of the leaf's SubjectPublicKeyInfo, for Chromium's
  // --ignore-certificate-errors-spki-list.
  std::string spki_hash() const;
  // For Chromium's --host-resolver-rules: "MAP <panel host>:443 127.0.0.1:<port>". Quote it
  // inside QTWEBENGINE_CHROMIUM_FLAGS, because Qt splits the flags on blanks.
  std::string host_resolver_rules() const;
  // The test panel host, and "https://<host>" + path.
  static const std::string& host();
  static std::string url(std::string_view path);

  // Answers requests whose path (the target without its query) is exactly `path`. A later
  // route for the same path replaces the earlier one. Unrouted paths answer 404.
  void route(std::string path, std::function<PanelResponse(const PanelRequest&)> handler);
  // Points curl requests for <panel host>:443 at this server and trusts the test CA
  // (vexo::set_http_route; process-wide, the last call wins).
  void use_for_curl();

  // Requests received so far whose path equals `path` (or whose whole target equals it, when
  // `path` carries a query).
  size_t request_count(std::string_view path) const;
  std::vector<PanelRequest> requests() const;
  // TCP connections accepted so far (a client that keeps its connection alive opens one).
  size_t connection_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::testing
