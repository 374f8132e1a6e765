#include "native_tts/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "common/fill.hpp"
#include "common/http_route.hpp"
#include "common/http_status.hpp"

#ifndef _WIN32
// curl over OpenSSL builds the certificate store again for every new connection (tens of
// milliseconds for the system bundle); the client builds it once and hands it to each
// connection. Elsewhere the TLS library keeps the system store itself.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#define VEXO_OWN_CA_STORE 1
#endif

namespace vexo::native_tts {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef VEXO_OWN_CA_STORE
// Certificate stores still being built. At exit OpenSSL tears itself down from an exit handler;
// a store half built on another thread by then would crash the process on its way out, so the
// exit handler below (which runs before OpenSSL's) waits for them.
struct Loads {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
};
Loads& loads() {
  static auto* l = new Loads;  // never destroyed: the exit handler may use it last
  return *l;
}
void wait_for_loads_at_exit() {
  std::unique_lock lock(loads().mutex);
  loads().done.wait_for(lock, std::chrono::seconds(5), [] { return loads().running == 0; });
}
#endif

std::expected<void, std::string> ensure_curl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] {
    rc = curl_global_init(CURL_GLOBAL_DEFAULT);
#ifdef VEXO_OWN_CA_STORE
    loads();
    std::atexit(wait_for_loads_at_exit);
#endif
  });
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  return {};
}

#ifdef VEXO_OWN_CA_STORE
// Where curl would take its trusted certificates from: its built-in bundle and directory, or
// the bundle that a test route names in place of the bundle.
struct CaSource {
  std::string file, dir;
  bool operator==(const CaSource&) const = default;
};

CaSource ca_source() {
  static const CaSource defaults = [] {
    CaSource d;
    if (CURL* e = curl_easy_init()) {
      char* file = nullptr;
      char* dir = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAINFO, &file) == CURLE_OK && file) d.file = file;
      if (curl_easy_getinfo(e, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) d.dir = dir;
      curl_easy_cleanup(e);
    }
    return d;
  }();
  CaSource s = defaults;
  if (auto route = http_route(); !route.ca_file.empty()) s.file = route.ca_file;
  return s;
}

bool curl_uses_openssl() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v && v->ssl_version && std::string_view(v->ssl_version).starts_with("OpenSSL");
}

struct CaStore {
  X509_STORE* store = nullptr;
  ~CaStore() {
    if (store) X509_STORE_free(store);
  }
};

// Null when the store cannot be built: curl then loads the files itself and words the error.
std::shared_ptr<const CaStore> load_ca_store(const CaSource& src) {
  auto ca = std::make_shared<CaStore>();
  ca->store = X509_STORE_new();
  bool ok = ca->store != nullptr;
  if (ok && !src.file.empty()) ok = X509_STORE_load_file(ca->store, src.file.c_str()) == 1;
  if (ok && !src.dir.empty()) ok = X509_STORE_load_path(ca->store, src.dir.c_str()) == 1;
  // The verification flags curl sets on the stores it builds.
  if (ok) ok = X509_STORE_set_flags(ca->store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  ERR_clear_error();
  if (!ok) return nullptr;
  return ca;
}

CURLcode use_ca_store(CURL*, void* ssl_ctx, void* user) {
  auto* ca = static_cast<const CaStore*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), ca->store);
  return CURLE_OK;
}
#endif

constexpr std::size_t kIdleMultiHandles = 4;

}  // namespace

// What every request of one client shares. Each request takes a multi handle of its own from
// the pool, so requests never wait for each other; handing the handles back keeps their
// connections to the panel alive for the next clip. TLS sessions and names are shared between
// the handles through curl's share interface (connections are not: curl does not support
// sharing them between threads).
struct TtsHttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex pool_mutex;
  std::vector<CURLM*> idle;  // taken from the back

#ifdef VEXO_OWN_CA_STORE
  bool own_ca = false;
  std::mutex ca_mutex;
  CaSource ca_from;
  std::shared_future<std::shared_ptr<const CaStore>> ca;

  // Starts loading the store for `src` unless it is loaded or loading already.
  std::shared_future<std::shared_ptr<const CaStore>> ca_store(const CaSource& src) {
    std::lock_guard lock(ca_mutex);
    if (!ca.valid() || !(ca_from == src)) {
      ca_from = src;
      {
        std::lock_guard count(loads().mutex);
        ++loads().running;
      }
      ca = std::async(std::launch::async, [src] {
             auto store = load_ca_store(src);
             std::lock_guard count(loads().mutex);
             --loads().running;
             loads().done.notify_all();
             return store;
           }).share();
    }
    return ca;
  }
#endif

  ~Shared() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    if (share) curl_share_cleanup(share);
  }

  CURLM* take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  // `warm`: its transfer ended cleanly, so its connection stays open for the next request,
  // which takes it before any handle whose connection was dropped.
  void give_back(CURLM* m, bool warm) {
    {
      std::lock_guard lock(pool_mutex);
      if (idle.size() < kIdleMultiHandles) {
        idle.insert(warm ? idle.end() : idle.begin(), m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_data(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

std::string http_status_detail(long status) {
  return "HTTP " + http_status_text(status);
}

// One request: a curl easy handle driven by a multi handle that it has to itself for the time
// of the request, so that the head and the body can each be given the full time limit, and the
// body can be left unread.
struct HttpResponse::Transfer {
  std::shared_ptr<TtsHttpClient::Shared> shared;
#ifdef VEXO_OWN_CA_STORE
  std::shared_ptr<const CaStore> ca;  // in use by this transfer's connection set-up
#endif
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
    // A transfer left unfinished closes its connection; a finished one stays with the multi
    // handle for the next request.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) shared->give_back(multi, finished && result == CURLE_OK);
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

TtsHttpClient::TtsHttpClient(HttpClientConfig c, std::shared_ptr<Shared> shared)
    : config_(std::move(c)), shared_(std::move(shared)) {}

std::expected<std::shared_ptr<const TtsHttpClient>, std::string> TtsHttpClient::build(HttpClientConfig config) {
  if (auto ok = ensure_curl(); !ok) return std::unexpected(ok.error());
  // A client that cannot make a handle cannot download anything: find out now.
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected(std::string("curl_easy_init failed"));
  curl_easy_cleanup(probe);

  auto shared = std::make_shared<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return std::unexpected(std::string("curl_share_init failed"));
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock_data);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock_data);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (curl_lock_data data : {CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS})
    if (CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK)
      return std::unexpected(std::string(curl_share_strerror(rc)));
#ifdef VEXO_OWN_CA_STORE
  shared->own_ca = curl_uses_openssl();
  if (shared->own_ca) shared->ca_store(ca_source());  // ready long before the first clip
#endif
  return std::shared_ptr<const TtsHttpClient>(new TtsHttpClient(std::move(config), std::move(shared)));
}

std::expected<HttpResponse, std::string> TtsHttpClient::get(const Url& url) const {
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->shared = shared_;
  t->limit = config_.time_limit;
  t->easy = curl_easy_init();
  t->multi = shared_->take();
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
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  vexo::apply_http_route(e);
#ifdef VEXO_OWN_CA_STORE
  if (shared_->own_ca) {
    // Waits only when the store is still loading (a clip right after start-up).
    t->ca = shared_->ca_store(ca_source()).get();
    if (t->ca) {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      // curl's own per-handle cache would hand a later connection the store that an earlier
      // one used, even when the trusted bundle has changed since.
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_ca_store);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t->ca.get());
    }
  }
#endif
  if (CURLMcode mc = curl_multi_add_handle(t->multi, e); mc != CURLM_OK)
    return std::unexpected(std::string(curl_multi_strerror(mc)));
  HttpResponse::Transfer& tr = *t;
  if (auto ok = tr.run([&] { return tr.head_done; }); !ok) return std::unexpected(ok.error());
  if (!tr.head_done) return std::unexpected(std::string("no HTTP response"));
  return HttpResponse(std::move(t));
}

}  // namespace vexo::native_tts
