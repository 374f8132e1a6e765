/*
 * Decides whether the panel is reachable and switches the main window to match. check_panel sends
 * a GET through libcurl, reads only response heads and follows redirects itself under one
 * deadline. start_connection_check lets one probe run at a time through the shared
 * connection_test_running flag and spawns connection_probe. connection_probe updates the shared
 * online and connection_failures values and either opens the panel or shows the offline page.
 * Watchdog repeats unforced checks on a runtime timer until stopped.
 */
#include "shell/connection.hpp"

#include <curl/curl.h>

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "common/http_route.hpp"
#include "common/http_status.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_state.hpp"

namespace vexo::shell {
namespace {


// The head of one response, gathered line by line; the transfer stops when it is complete.
struct ResponseHead {
  unsigned status = 0;
  std::optional<std::string> location;
  bool complete = false;
};

// Called by libcurl for each header line. The status is the digit run after the first space:
// "HTTP/1.1 301 Moved" gives 301, "HTTP/2 200" gives 200.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& head = *static_cast<ResponseHead*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim response or the real one.
    head = {};
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      unsigned code = 0;
      for (size_t i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      head.status = code;
    }
    return n;
  }
  // Returning 0 makes libcurl abort with an error, which check_panel ignores because it goes by
  // complete; a status of 0 also ends the head and later fails the 200–399 test.
  if (line.empty()) {
    if (head.status >= 200 || head.status == 0) {
      head.complete = true;
      return 0;  // the body is never read: stop here
    }
    return n;  // end of an interim (1xx) head; the real one follows
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && ascii_lower(line.substr(0, colon)) == "location")
    head.location = std::string(trim_unicode(line.substr(colon + 1)));
  return n;
}

// Any body byte aborts the transfer, after the head is already complete.
size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

bool is_followed_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

// Re-arms itself on the task runtime; owns the application handle for as long as it runs.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
  Watchdog(platform::App a, std::chrono::milliseconds p, std::chrono::milliseconds t, std::stop_token s)
      : app(std::move(a)), timer(app.runtime().get_executor()), period(p), probe_timeout(t), stop(std::move(s)) {}

  void arm() {
    timer.expires_after(period);
    // The handler holds shared ownership of the watchdog, keeping it alive between waits; a failed
    // or cancelled wait, or a stop request, ends the chain and releases it.
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stop.stop_requested()) return;
      start_connection_check(self->app, false, self->probe_timeout);
      self->arm();
    });
  }

  platform::App app;
  boost::asio::steady_timer timer;
  std::chrono::milliseconds period, probe_timeout;
  std::stop_token stop;
};

}  // namespace


std::expected<unsigned, std::string> check_panel(const std::optional<Url>& target,
                                                 std::chrono::milliseconds timeout) {
  if (!target || (target->scheme() != "https" && target->scheme() != "http") || !target->has_host())
    return std::unexpected(std::string("builder error"));
  CurlHandle curl;
  if (!curl.h) return std::unexpected(std::string("builder error"));

  const std::string requested = target->str();
  const std::string sending_error = "error sending request for url (" + requested + ")";
  // One deadline covers every hop: with a 10 s time-out and a first hop taking 3 s, the second
  // gets about 7 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Url current = *target;
  int redirects = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(sending_error);

    ResponseHead head;
    const std::string address = current.str();
    // Reset drops the previous hop's options; the handle is reused, while FORBID_REUSE gives every
    // hop a new connection.
    curl_easy_reset(curl.h);
    curl_easy_setopt(curl.h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl.h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.h, CURLOPT_USERAGENT, std::string(kConnectionUserAgent).c_str());
    curl_easy_setopt(curl.h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.h, CURLOPT_FORBID_REUSE, 1L);
    // Through a proxy, its "200 Connection established" must not pass for the panel's answer.
    curl_easy_setopt(curl.h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl.h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl.h, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, refuse_body);
    apply_http_route(curl.h);
    CURLcode rc = curl_easy_perform(curl.h);
    if (!head.complete) {
      (void)rc;
      return std::unexpected(sending_error);
    }

    if (is_followed_redirect(head.status) && head.location) {
      // Relative locations resolve against the current address; beyond kProbeMaxRedirects hops, or
      // to a scheme other than http or https, the probe fails.
      auto next = current.join(*head.location);
      // A target that is no address leaves the redirect unfollowed: the status stands.
      if (next) {
        if (redirects >= kProbeMaxRedirects || (next->scheme() != "https" && next->scheme() != "http"))
          return std::unexpected("error following redirect for url (" + requested + ")");
        ++redirects;
        current = std::move(*next);
        continue;
      }
    }
    // Any 2xx or 3xx counts as reachable, including a redirect left unfollowed for lack of a
    // usable Location.
    if (head.status >= 200 && head.status <= 399) return head.status;
    return std::unexpected("Serwer zwrócił HTTP " + http_status_text(head.status));
  }
}

void start_connection_check(platform::App app, bool force, std::chrono::milliseconds probe_timeout) {
  bool expected = false;
  // Only the caller that flips the flag from false to true proceeds; a concurrent call returns
  // with no effect.
  if (!connection_test_running.compare_exchange_strong(expected, true)) return;
  // The connecting page appears only for a forced check or while offline, so routine checks stay
  // invisible while online.
  if (force || !online.load()) show_local_page(app, kStateConnecting, kDetailConnecting);
  // spawn runs on a copy because the task takes app by move.
  platform::App task_app = app;
  task_app.spawn([app = std::move(app), force, probe_timeout]() mutable {
    connection_probe(std::move(app), force, probe_timeout);
  });
}

void connection_probe(platform::App app, bool force, std::chrono::milliseconds probe_timeout) {
  auto outcome = check_panel(panel_url(), probe_timeout);
  // Cleared first, so a new check may start while this one still updates the page.
  connection_test_running.store(false);

  if (outcome) {
    connection_failures.store(0);
    online.store(true);
    write_log("INFO", "Test połączenia zakończony powodzeniem");
    auto window = app.get_window(kMainLabel);
    std::optional<Url> shown;
    if (window)
      if (auto current = window->url()) shown = std::move(*current);
    // A panel (or a page it opened) that is already on screen is left alone.
    if (!shown || is_local_page_url(*shown)) open_panel(app);
    return;
  }

  const uint64_t n = connection_failures.fetch_add(1) + 1;
  write_log("WARN", "Test połączenia nie powiódł się (" + std::to_string(n) + "): " + outcome.error());
  // While online, an unforced failure shows the offline page only from the third failure since the
  // last success; failures 1 and 2 are just logged.
  if (force || n > 2 || !online.load()) {
    online.store(false);
    show_local_page(app, kStateOffline, kDetailProbeFailed);
  }
}

void connection_watchdog(platform::App app, std::chrono::milliseconds period,
                         std::chrono::milliseconds probe_timeout, std::stop_token stop) {
  std::make_shared<Watchdog>(std::move(app), period, probe_timeout, std::move(stop))->arm();
}

}  // namespace vexo::shell
