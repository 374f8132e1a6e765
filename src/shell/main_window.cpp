/*
 * Resolves the compiled panel address and builds the main window, which shows either the remote
 * panel or the local status page. The status page's base address is learned once, from the first
 * page the new window reports. Every later status-page navigation reuses that base with a new
 * query, and before it is known show_local_page does nothing. Navigation and new-window requests
 * go to the router together with the panel's lower-cased host.
 */
#include "shell/main_window.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/window_builder.hpp"
#include "shell/bridge_script.hpp"
#include "shell/router.hpp"

namespace vexo::shell {
namespace {
// Written once, under g_base_once. g_base_set is stored only after g_base holds the address, so a
// reader that sees true never reads g_base mid-write.
std::once_flag g_base_once;
std::optional<Url> g_base;
std::atomic<bool> g_base_set{false};
}  // namespace

std::optional<Url> panel_url() { return Url::parse(trim_unicode(build_settings().panel_url)); }

std::string panel_host() {
  auto url = panel_url();
  return url ? ascii_lower(url->host()) : std::string();
}

std::optional<Url> local_page_base() {
  if (!g_base_set.load()) return std::nullopt;
  return g_base;
}

// Only the first call takes effect; any later address is ignored.
void set_local_page_base(const Url& url) {
  std::call_once(g_base_once, [&] {
    g_base = url;
    g_base_set.store(true);
  });
}

// The query is replaced by three pairs in the order state, detail, version, all encoded by
// form_encode_pairs.
Url status_page_url(const Url& base, std::string_view state, std::string_view detail) {
  return base.with_query(form_encode_pairs({{"state", std::string(state)},
                                            {"detail", std::string(detail)},
                                            {"version", std::string(kAppVersion)}}));
}

void show_local_page(const platform::App& app, std::string_view state, std::string_view detail) {
  auto window = app.get_window(kMainLabel);
  if (!window) return;
  auto base = local_page_base();
  // There is no base until create_main_window has recorded the first page, so earlier calls are
  // dropped without a log line.
  if (!base) return;
  if (auto r = window->navigate(status_page_url(*base, state, detail)); !r)
    write_log("ERROR", "Nie udało się pokazać ekranu lokalnego: " + r.error());
}

void open_panel(const platform::App& app) {
  auto url = panel_url();
  if (!url) {
    write_log("ERROR", "Nieprawidłowy adres panelu");
    return;
  }
  auto window = app.get_window(kMainLabel);
  if (!window) return;
  if (auto r = window->navigate(*url); r)
    write_log("INFO", "Przejście do panelu internetowego");
  else
    write_log("ERROR", "Nie udało się otworzyć panelu: " + r.error());
}

// Our pages exist only on the program's own scheme: an http(s) address is never one, whatever
// its host (every *.localhost name reaches any local web server).
bool is_local_page_url(const Url& url) {
  if (url.scheme() != build_settings().local_scheme) return false;
  std::string host = normalise_host(url.host());
  // On our own scheme, the host localhost is accepted without comparing it against the base.
  if (host == "localhost") return true;
  auto base = local_page_base();
  // Any other host must match the recorded base's host after normalising; while there is no base
  // yet, it is rejected.
  return base && url.scheme() == base->scheme() && host == normalise_host(base->host());
}

}  // namespace vexo::shell

namespace vexo::shell {

platform::Result create_main_window(const platform::App& app) {
  auto url = panel_url();
  if (!url) {
    // An unparsable compiled address ends the process with status 1, before any window exists.
    std::fprintf(stderr, "VEXO_DESKTOP_APP_URL musi być poprawnym adresem URL\n");
    std::exit(1);
  }
  std::string host = ascii_lower(url->host());

  platform::WindowSpec spec;
  spec.label = std::string(kMainLabel);
  spec.local_page = "index.html";
  spec.title = std::string(kDisplayName);
  spec.inner_size = platform::LogicalSize{1440, 920};
  spec.min_inner_size = platform::LogicalSize{1120, 720};
  spec.resizable = true;
  spec.maximized = false;
  spec.centered = true;
  spec.background = kStatusPageBackground;
  spec.init_script = bridge_script();
  // The lambdas copy the app handle and the lower-cased host, so both stay valid for the whole
  // life of the window.
  spec.on_navigation = [app, host](const Url& target) { return handle_main_navigation(app, host, target); };
  spec.on_new_window = [app, host](const Url& target) { return handle_new_window(app, host, target); };

  auto window = platform::build_window(app, std::move(spec));
  if (!window) return std::unexpected(window.error());
  // If the new window reports no address, the base stays unset and status pages can never be
  // shown.
  if (auto first = (*window)->url()) set_local_page_base(*first);
  return {};
}

}  // namespace vexo::shell
