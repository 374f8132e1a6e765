#pragma once
// The blocking HTTPS client that downloads clips: a time limit for obtaining the answer's head
// and the same limit again for reading its body, no redirects followed, https only, own user
// agent. Copies of the controller share one client, and with it the connections kept alive to
// the panel, the TLS sessions and the certificate store, which is loaded once (in the background
// from the moment the client is built) instead of for every connection. Each request drives
// its own transfer, so a stalled download never holds up another.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/url.hpp"

namespace vexo::native_tts {

inline constexpr std::string_view kTtsUserAgent = "VEXO-Control-Desktop-Native-TTS/2.0.7";

struct HttpClientConfig {
  std::chrono::milliseconds time_limit{15000};
  std::string user_agent{kTtsUserAgent};
};

struct HttpBody {
  std::vector<unsigned char> data;  // at most the kept limit + 1 bytes
  std::uint64_t received = 0;       // every byte of the body that arrived
};

class HttpResponse {
 public:
  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> t);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();  // an unread body is dropped with the connection

  long status() const;
  // The announced body length (Content-Length), if any.
  std::optional<std::uint64_t> content_length() const;
  // Reads the whole body; the time limit runs again from here. Keeps at most keep_limit + 1
  // bytes in memory (enough to tell that the limit was passed) but reads the body to its end.
  std::expected<HttpBody, std::string> read_body(std::size_t keep_limit);

 private:
  std::unique_ptr<Transfer> t_;
};

class TtsHttpClient {
 public:
  struct Shared;
  static std::expected<std::shared_ptr<const TtsHttpClient>, std::string> build(HttpClientConfig config = {});
  // Sends a GET and waits for the answer's head.
  std::expected<HttpResponse, std::string> get(const Url& url) const;
  const HttpClientConfig& config() const { return config_; }

 private:
  TtsHttpClient(HttpClientConfig c, std::shared_ptr<Shared> shared);
  HttpClientConfig config_;
  std::shared_ptr<Shared> shared_;
};

// "HTTP 404 Not Found"; "<unknown status code>" in place of the phrase when the code has none.
std::string http_status_detail(long status);

}  // namespace vexo::native_tts
