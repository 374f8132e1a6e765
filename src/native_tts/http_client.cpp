#include "native_tts/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/fill.hpp"
#include "common/http_status.hpp"

#include "common/http_route.hpp"

namespace vexo::native_tts {
namespace {

using Clock = std::chrono::steady_clock;

std::expected<void, std::string> ensure_curl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return {};
}


}  // namespace

std::string http_status_detail(long status) {
  return "HTTP " + http_status_text(status);
}

// One request: a curl easy handle driven by its own multi handle, so that the head and the
// body can each be given the full time limit, and the body can be left unread.
struct HttpResponse::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::chrono::milliseconds limit{};
  char errbuf[CURL_ERROR_SIZE] = {};

  bool head_done = false;
  long status = 0;
  std::optional<std::uint64_t> length;
  bool reading_body = false;
  std::size_t keep_limit = 0;
  HttpBody body;

  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // the final head; 1xx heads come before it
        t->head_done = true;
        t->status = code;
        curl_off_t len = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
          t->length = static_cast<std::uint64_t>(len);
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Until the caller asks for the body, hold it back (curl keeps the chunk for later).
    if (!t->reading_body) return CURL_WRITEFUNC_PAUSE;
    const size_t bytes = size * n;
    t->body.received += bytes;
    auto& kept = t->body.data;
    const size_t cap = t->keep_limit + 1;
    const size_t take = std::min(cap - std::min(cap, kept.size()), bytes);
    // Grow by doubling but never past the kept limit, so that memory stays within it.
    if (kept.size() + take > kept.capacity())
      kept.reserve(std::min(cap, std::max(kept.size() + take, 2 * kept.capacity())));
    kept.insert(kept.end(), data, data + take);
    return bytes;
  }

  std::string failure_text() const {
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(result);
  }

  // Drives the transfer until `done()` holds, the transfer ends, or the limit passes.
  template <class Done>
  std::expected<void, std::string> run(Done done) {
    const auto deadline = Clock::now() + limit;
    const auto started = Clock::now();
    while (!done() && !finished) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
        return std::unexpected(std::string(curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (done() || finished) break;
      // Rounded up: a limit must never end early, not even by a fraction of a millisecond.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return std::unexpected(fill(
            "Operation timed out after {} milliseconds with {} bytes received",
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(),
            body.received));
      int wait_ms = static_cast<int>(std::min<long long>(left.count(), 100));
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK)
        return std::unexpected(std::string(curl_multi_strerror(mc)));
    }
    if (!done() && finished && result != CURLE_OK) return std::unexpected(failure_text());
    return {};
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const { return t_->status; }
std::optional<std::uint64_t> HttpResponse::content_length() const { return t_->length; }

std::expected<HttpBody, std::string> HttpResponse::read_body(std::size_t keep_limit) {
  Transfer& t = *t_;
  t.keep_limit = keep_limit;
  // An announced length within the limit is taken at its word for the first allocation.
  if (t.length) t.body.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*t.length, keep_limit + 1ull)));
  t.reading_body = true;
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
  if (auto ok = t.run([] { return false; }); !ok) return std::unexpected(ok.error());
  return std::move(t.body);
}

std::expected<std::shared_ptr<const TtsHttpClient>, std::string> TtsHttpClient::build(HttpClientConfig config) {
  if (auto ok = ensure_curl(); !ok) return std::unexpected(ok.error());
  // A client that cannot make a handle cannot download anything: find out now.
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected(std::string("curl_easy_init failed"));
  curl_easy_cleanup(probe);
  return std::shared_ptr<const TtsHttpClient>(new TtsHttpClient(std::move(config)));
}

std::expected<HttpResponse, std::string> TtsHttpClient::get(const Url& url) const {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->limit = config_.time_limit;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return std::unexpected(std::string("curl_easy_init failed"));
  CURL* e = t->easy;
  const std::string address = url.str();
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.time_limit.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  vexo::apply_http_route(e);
  if (CURLMcode mc = curl_multi_add_handle(t->multi, e); mc != CURLM_OK)
    return std::unexpected(std::string(curl_multi_strerror(mc)));
  HttpResponse::Transfer& tr = *t;
  if (auto ok = tr.run([&] { return tr.head_done; }); !ok) return std::unexpected(ok.error());
  if (!tr.head_done) return std::unexpected(std::string("no HTTP response"));
  return HttpResponse(std::move(t));
}

}  // namespace vexo::native_tts
