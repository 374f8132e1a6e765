// "Wyloguj" and "Wyczyść dane aplikacji" leave no site data of any kind on any origin, whatever
// page the main window shows. Two origins of the local HTTPS panel store cookies, local and
// session storage, IndexedDB, cache storage, a service worker and an HTTP-cached response.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/application.hpp"
#include "platform/tray.hpp"
#include "platform/window_builder.hpp"
#include "shell/app.hpp"
#include "shell/diagnostics.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_state.hpp"
#include "shell/tray.hpp"
#include "support/gui.hpp"
#include "support/https_panel.hpp"

using namespace vexo;
using json = nlohmann::json;
using vexo::testing::HttpsPanel;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;
using vexo::testing::load;
using vexo::testing::pump_until;

namespace {

std::optional<platform::App> g_app;
HttpsPanel* g_panel = nullptr;
std::filesystem::path g_home;

// kOriginA is the panel's own host; kOriginB is a second host that the resolver rules set in main
// send to the same local server, so one panel serves two origins whose site data is kept apart.
const std::string kOriginA = "https://" + HttpsPanel::host();
const std::string kOriginB = "https://cdn.vexo.test";

// Both helpers look windows up by label on g_app, so they are only usable after main has set g_app
// and built the main and probe windows.
platform::WindowPtr main_window() { return g_app->get_window(shell::kMainLabel); }
// The probe window starts at about:blank and its on_navigation accepts every URL, so it can store
// and check data on either origin whatever the main window shows.
platform::WindowPtr probe_window() { return g_app->get_window("probe"); }

// Runs an async script that ends by setting window.__r, and returns that value.
std::string run_async(const platform::WindowPtr& w, const std::string& body) {
  // The body runs inside an async function; a thrown error sets __r to "error: ..." so the wait
  // below still ends and the failure appears in the assertion instead of as a timeout.
  if (!vexo::testing::eval_sync(w, "window.__r = null; (async () => {" + body + "})().catch(e => { window.__r = 'error: ' + e; });"))
    return "eval failed";
  // If the wait ends without a string, dump() returns the JSON text of what was there, e.g.
  // "null", so the assertion prints that value.
  auto out = vexo::testing::wait_value(w, "window.__r", [](const json& v) { return v.is_string(); });
  return out.is_string() ? out.get<std::string>() : out.dump();
}

// The first fetch of /cached reaches the panel and is kept in the HTTP cache (the route sends
// max-age=3600); the second is served from that cache. The worker's fetch listener does nothing,
// so its fetches go to the network or cache as usual.
const char* kStore = R"JS(
  document.cookie = 'session=1; max-age=3600; path=/; secure';
  localStorage.setItem('session', 'x');
  sessionStorage.setItem('session', 'x');
  await new Promise((ok, bad) => {
    const r = indexedDB.open('panel', 1);
    r.onupgradeneeded = () => r.result.createObjectStore('s');
    r.onsuccess = () => { r.result.close(); ok(); };
    r.onerror = () => bad(r.error);
  });
  await (await caches.open('panel')).put('/x', new Response('x'));
  await navigator.serviceWorker.register('/sw.js');
  await navigator.serviceWorker.ready;
  await fetch('/cached');
  await fetch('/cached');
  window.__r = 'stored';
)JS";

// After counting each kind of stored data, the single fetch of /cached reaches the panel only if
// the HTTP cache no longer holds it.
const char* kProbe = R"JS(
  const found = {
    cookie: document.cookie,
    local: localStorage.length,
    session: sessionStorage.length,
    indexedDB: (await indexedDB.databases()).length,
    caches: (await caches.keys()).length,
    serviceWorkers: (await navigator.serviceWorker.getRegistrations()).length,
  };
  await fetch('/cached');
  window.__r = JSON.stringify(found);
)JS";

// Compared as a whole string, so the keys must stay in the order kProbe passes them to
// JSON.stringify.
const std::string kNothing =
    R"({"cookie":"","local":0,"session":0,"indexedDB":0,"caches":0,"serviceWorkers":0})";

// Sorted so the failure message prints the folders in a stable order; directory_iterator throws if
// the webview folder does not exist.
std::vector<std::string> storage_folders() {
  std::vector<std::string> out;
  auto root = g_home / "data" / "pl.orvelgreymantle.vexocontrol" / "webview";
  for (const auto& e : std::filesystem::directory_iterator(root)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// action is the tray item id passed to Tray::activate; shown is the origin the main window loads
// before it.
struct Case {
  std::string action;
  std::string shown;  // "" for the status page
};

class ClearData : public ::testing::TestWithParam<Case> {};

TEST_P(ClearData, NothingIsLeftOnEitherOrigin) {
  const Case& c = GetParam();
  // Lets any connection check already running finish before data is stored.
  ASSERT_TRUE(pump_until([] { return !shell::connection_test_running.load(); }));
  for (const auto& origin : {kOriginA, kOriginB}) {
    ASSERT_TRUE(load(probe_window(), origin + "/store")) << origin;
    EXPECT_EQ(run_async(probe_window(), kStore), "stored") << origin;
  }
  // The panel lives for the whole run, so the count carries over between cases: each case adds 2
  // (one network fetch per origin in kStore) plus 2 in kProbe, e.g. 2 before the first clearing, 6
  // before the second, so it stays even.
  const size_t cached_before = g_panel->request_count("/cached");
  EXPECT_EQ(cached_before % 2, 0u) << "each origin's second fetch came from the HTTP cache";

  if (c.shown.empty()) {
    shell::show_local_page(*g_app, "offline", "x");
    ASSERT_TRUE(pump_until([] {
      auto u = main_window()->url();
      return u && shell::is_local_page_url(*u);
    }));
  } else {
    ASSERT_TRUE(load(main_window(), c.shown + "/store"));
  }

  // The tray action fires while the main window shows the chosen page.
  g_app->state<platform::Tray>()->activate(c.action);

  for (const auto& origin : {kOriginA, kOriginB}) {
    ASSERT_TRUE(load(probe_window(), origin + "/store")) << origin;
    EXPECT_EQ(run_async(probe_window(), kProbe), kNothing) << origin;
  }
  // +2 means the probe's fetch reached the panel on both origins, so neither kept its cached
  // response.
  EXPECT_EQ(g_panel->request_count("/cached"), cached_before + 2) << "the HTTP cache was emptied";
  // The old profile's folders go from the disk too, not only out of sight (the engine may still
  // write into them for a moment while it shuts the old profile down).
  EXPECT_TRUE(pump_until([] {
    // Passes when exactly one entry starts with "storage" and there is at most one other entry.
    auto f = storage_folders();
    return std::count_if(f.begin(), f.end(), [](const std::string& n) { return n.starts_with("storage"); }) == 1 &&
           f.size() <= 2;
  })) << ::testing::PrintToString(storage_folders());
  // The main window goes on as after any clearing: connecting, then the panel's login page.
  EXPECT_TRUE(pump_until([] {
    auto u = main_window()->url();
    // The check requires the check to have finished as well as the URL to be the panel's login
    // page.
    return u && u->str() == HttpsPanel::url("/login") && !shell::connection_test_running.load();
  })) << main_window()->url().value_or(*Url::parse("about:blank")).str();
}

// Each of the two actions runs against the status page and against a page of each origin: six
// cases.
INSTANTIATE_TEST_SUITE_P(EachActionAndPage, ClearData,
                         ::testing::Values(Case{"logout", ""}, Case{"logout", kOriginA}, Case{"logout", kOriginB},
                                           Case{"clear_cache", ""}, Case{"clear_cache", kOriginA},
                                           Case{"clear_cache", kOriginB}));

// Used for /login and /store: a 200 response marked as UTF-8 HTML.
PanelResponse html(std::string body) {
  auto r = PanelResponse::with_status(200, std::move(body));
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without an X display the run exits with 0 and no test runs.
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no DISPLAY: the web-view tests need an X server (scripts/test.sh starts Xvfb)\n");
    return 0;
  }
  g_home = vexo::testing::isolate_home("clear-data");

  // Lives on main's stack until _Exit; g_panel points at it for the tests.
  HttpsPanel panel;
  g_panel = &panel;
  panel.use_for_curl();
  panel.route("/login", [](const PanelRequest&) { return html("<!doctype html><title>Login</title>login"); });
  panel.route("/store", [](const PanelRequest&) { return html("<!doctype html><title>Store</title>store"); });
  panel.route("/sw.js", [](const PanelRequest&) {
    auto r = PanelResponse::with_status(200, "self.addEventListener('fetch', () => {});");
    r.headers.emplace_back("Content-Type", "text/javascript");
    return r;
  });
  panel.route("/cached", [](const PanelRequest&) {
    auto r = PanelResponse::with_status(200, "cached");
    r.headers.emplace_back("Content-Type", "text/plain");
    r.headers.emplace_back("Cache-Control", "max-age=3600");
    return r;
  });
  // Both origins reach the local server, whose certificate Chromium accepts for them.
  std::string port = std::to_string(panel.port());
  // The rules add a mapping of cdn.vexo.test:443 to the panel's port on loopback, and the SPKI
  // list makes the engine accept the panel's certificate for both hosts; the flags are set before
  // the app is built.
  std::string flags = "--host-resolver-rules=\"" + panel.host_resolver_rules() + ",MAP cdn.vexo.test:443 127.0.0.1:" +
                      port + "\" --ignore-certificate-errors-spki-list=" + panel.spki_hash();
  vexo::testing::set_engine_flags(flags);

  platform::Builder builder(argc, argv);
  builder.on_window_event(shell::on_window_event);
  auto app = builder.build(shell::application_config());
  if (!app) return 1;
  g_app = *app;
  // Each step runs only if the one before succeeded; otherwise its failed result is passed on, so
  // built holds the first error, which is printed below.
  auto logs = shell::write_diagnostics(*g_app);
  auto window = logs ? shell::create_main_window(*g_app) : logs;
  auto built = window ? shell::build_tray(*g_app) : window;
  if (!built) {
    std::fprintf(stderr, "setup failed: %s\n", built.error().c_str());
    return 1;
  }
  // A separate window labelled "probe", looked up by probe_window().
  platform::WindowSpec spec;
  spec.label = "probe";
  spec.external_url = Url::parse("about:blank");
  spec.title = "probe";
  spec.on_navigation = [](const Url&) { return true; };
  if (!platform::build_window(*g_app, std::move(spec))) return 1;

  // _Exit skips static destructors and atexit handlers, so output is flushed and the isolated home
  // removed by hand first.
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::filesystem::remove_all(g_home);
  std::_Exit(rc);
}
