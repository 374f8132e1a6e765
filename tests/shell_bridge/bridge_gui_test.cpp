// The bridge script, the toasts and the connection checks in real web views under Xvfb, with the
// panel served by a local HTTPS server under its real address.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "platform/application.hpp"
#include "platform/window_builder.hpp"
#include "shell/app.hpp"
#include "shell/bridge_script.hpp"
#include "shell/connection.hpp"
#include "shell/main_window.hpp"
#include "shell/multi_chat.hpp"
#include "shell/router.hpp"
#include "shell/shell_state.hpp"
#include "shell/toast.hpp"
#include "support/gui.hpp"
#include "support/https_panel.hpp"

using namespace vexo;
using json = nlohmann::ordered_json;
using vexo::testing::HttpsPanel;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;
using vexo::testing::LogMark;
using vexo::testing::eval_sync;
using vexo::testing::load;
using vexo::testing::pump_until;
using vexo::testing::settle;

namespace {

// Passed to bridge_script for every window built here. The status-timeout detail expected by the
// device test reads "1.5 s" from it.
constexpr std::chrono::milliseconds kAudioTimeout{1500};
// Label of the window that main builds with its own recording navigation handler; BridgeScript
// tests run in it.
constexpr const char* kJsLabel = "bridge-js";

std::optional<platform::App> g_app;
// Set in main, so tests can read the local server's port.
HttpsPanel* g_panel = nullptr;
// The status the /login route answers with, read on each request. Connection tests change it to
// make probes fail or succeed.
std::atomic<unsigned> g_login_status{200};

// Requests that reached the program's own page server, by path.
std::mutex g_served_mutex;
// Filled by the wrapped serve_page in main, in the order pages were served.
std::vector<std::string> g_served;
// Counts exact path matches, so a test can show that a local page was never served.
size_t served(std::string_view path) {
  std::lock_guard lock(g_served_mutex);
  return static_cast<size_t>(std::count(g_served.begin(), g_served.end(), path));
}

// What the stand-in for the system's URL handler (xdg-open, first on PATH) was given.
std::filesystem::path g_system_handler_log;
// Reads the whole file the fake xdg-open appends to. The result is empty when the file does not
// exist yet, which tests take as no call.
std::string system_handler_calls() {
  std::ifstream in(g_system_handler_log);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bridge and open-external navigations of the test window, refused so the page stays.
std::mutex g_nav_mutex;
// Filled by the test window's on_navigation handler, which refuses each recorded navigation so the
// page stays.
std::vector<std::string> g_navigations;

// Values read from pages keep the page's member order.
template <class Target>
json eval_json(const Target& target, const std::string& expr) {
  // Uses ordered_json, so dumps can be compared as exact strings in the page's member order.
  return vexo::testing::eval_json<json>(target, expr);
}
template <class Ready>
json wait_value(const platform::WindowPtr& window, const std::string& expr, Ready&& ready) {
  return vexo::testing::wait_value<json>(window, expr, std::forward<Ready>(ready));
}

std::vector<std::string> navigations() {
  std::lock_guard lock(g_nav_mutex);
  // Returns a copy, so callers can index it without holding the lock.
  return g_navigations;
}

void clear_navigations() {
  // Clears the recorded navigations under g_nav_mutex; BridgeScript::SetUp calls this so each test
  // counts only its own requests.
  std::lock_guard lock(g_nav_mutex);
  g_navigations.clear();
}

// Only the "tip" link has a listener. It counts clicks, so the test can tell whether a rerouted
// click reached page code.
const char* kPanelPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Vexo Panel</title></head><body>
<a id="tip" href="https://tips.test/x">tip</a>
<a id="tip-http" href="http://tips.test/x">tip over http</a>
<a id="profile" href="https://www.tiktok.test/@someone"><span id="inner">profile</span></a>
<a id="video" href="https://www.tiktok.test/video/1">video</a>
<script>
  window.anchorClicks = 0;
  document.getElementById("tip").addEventListener("click", () => { window.anchorClicks += 1; });
</script>
</body></html>)HTML";

// A panel page whose whole window is a frame, and the frame's whole page a link to another
// program's scheme; the same link fills the pop-up page.
const char* kFramedPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Framed</title>
<style>html,body{margin:0;height:100%}iframe{border:0;width:100%;height:100%;display:block}</style></head>
<body><iframe src="/frame"></iframe></body></html>)HTML";
// The link covers the whole viewport, so a click in the middle of the window lands on it. Its
// onclick counts on the top window, which is the main window even inside a frame.
const char* kSchemeLinkPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Link</title>
<style>html,body{margin:0;height:100%}a{position:fixed;inset:0;display:block;font-size:40px}</style></head>
<body><a href="steam://run/1234" onclick="top.__clicks = (top.__clicks || 0) + 1">steam</a></body></html>)HTML";

// Looks windows up by label on each call, so a window that was closed and rebuilt is still found.
platform::WindowPtr js_window() { return g_app->get_window(kJsLabel); }
platform::WindowPtr main_window() { return g_app->get_window(shell::kMainLabel); }

// Returns an empty string when the address does not parse or has no query.
std::string query_of(const std::string& address) {
  auto u = Url::parse(address);
  return u && u->query() ? *u->query() : std::string();
}

// Each test starts with the test window freshly loaded on /page, no recorded navigations and an
// empty window.__r.
class BridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(load(js_window(), HttpsPanel::url("/page")));
    clear_navigations();
    eval_sync(js_window(), "window.__r = {}; 1");
  }
  // Waits until window.__r satisfies `ready`, polling through wait_value.
  json results(const std::function<bool(const json&)>& ready) { return wait_value(js_window(), "window.__r", ready); }
  // The trailing "; 1" gives eval a plain result whatever the script evaluates to.
  void run(const std::string& script) { eval_sync(js_window(), "window.__r = window.__r || {}; " + script + "; 1"); }
};

TEST_F(BridgeScript, MarksAllowedHostsOnly) {
  auto state = wait_value(js_window(), R"JS((() => {
    const d = Object.getOwnPropertyDescriptor(window, "__VEXO_DESKTOP__");
    return {
      marker: window.__VEXO_DESKTOP__,
      frozen: Object.isFrozen(window.__VEXO_DESKTOP__),
      enumerable: d.enumerable, writable: d.writable, configurable: d.configurable,
      version: window.__VEXO_DESKTOP_BRIDGE_VERSION__,
      mark: document.documentElement.dataset.vexoDesktop,
      functions: ["__VEXO_NATIVE_TTS_RESULT__", "__VEXO_DESKTOP_TTS_PLAY__", "__VEXO_DESKTOP_TTS_STOP__",
                  "__VEXO_NATIVE_AUDIO_RESULT__", "__VEXO_DESKTOP_AUDIO_DEVICES__", "__VEXO_DESKTOP_AUDIO_STATUS__",
                  "__VEXO_DESKTOP_AUDIO_SET_DEVICE__"].every((n) => typeof window[n] === "function")
    };
  })())JS",
                          [](const json& v) { return v.is_object(); });
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["marker"].dump(),
            R"({"active":true,"platform":"desktop","shell":"qt","channel":"stable","version":"2.0.7",)"
            R"("nativeTts":true,"nativeAudioDevices":true,"multiChat":true,"multiChatOverlay":true})");
  EXPECT_EQ(state["frozen"], true);
  EXPECT_EQ(state["enumerable"], false);
  EXPECT_EQ(state["writable"], false);
  // The property cannot be assigned, yet it stays configurable.
  EXPECT_EQ(state["configurable"], true);
  EXPECT_EQ(state["version"], "2.0.7");
  EXPECT_EQ(state["mark"], "true");
  EXPECT_EQ(state["functions"], true);

  // A page anywhere but on the panel or our own pages gets nothing, loopback names included.
  const std::string port = std::to_string(g_panel->port());
  for (const std::string& elsewhere : {std::string("data:text/html,elsewhere"), "https://127.0.0.1:" + port + "/page",
                                "https://localhost:" + port + "/page"}) {
    SCOPED_TRACE(elsewhere);
    ASSERT_TRUE(load(js_window(), elsewhere));
    auto other = wait_value(js_window(), R"JS(({
        marker: typeof window.__VEXO_DESKTOP__, version: typeof window.__VEXO_DESKTOP_BRIDGE_VERSION__,
        play: typeof window.__VEXO_DESKTOP_TTS_PLAY__, mark: document.documentElement.dataset.vexoDesktop || "" }))JS",
                            [](const json& v) { return v.is_object(); });
    // No bridge global and no document mark on any of these pages.
    EXPECT_EQ(other.dump(), R"({"marker":"undefined","version":"undefined","play":"undefined","mark":""})");
  }
}

TEST_F(BridgeScript, InvalidPlaysAreAnsweredInThePage) {
  // Cases: an id with lower-case letters, one without audio_url, an id one character longer than
  // the others, and null. Each is answered in the page without any navigation.
  run(R"JS(
    const play = window.__VEXO_DESKTOP_TTS_PLAY__;
    play({ item_id: "VE-abcdef0123", audio_url: "https://panel.vexo.test/media/tts/VE-abcdef0123.mp3" }).then((v) => __r.lower = v);
    play({ item_id: "VE-0123456789" }).then((v) => __r.noAudio = v);
    play({ item_id: "VE-0123456789A", audio_url: "x" }).then((v) => __r.long = v);
    play(null).then((v) => __r.none = v))JS");
  auto r = results([](const json& v) { return v.is_object() && v.size() == 4; });
  EXPECT_EQ(r["lower"].dump(), R"({"itemId":"VE-abcdef0123","ok":false,"status":"invalid_request"})");
  EXPECT_EQ(r["noAudio"].dump(), R"({"itemId":"VE-0123456789","ok":false,"status":"invalid_request"})");
  EXPECT_EQ(r["long"]["status"], "invalid_request");
  EXPECT_EQ(r["none"].dump(), R"({"itemId":"","ok":false,"status":"invalid_request"})");
  // A short wait so that any stray request would have time to be recorded.
  settle(std::chrono::milliseconds(100));
  EXPECT_TRUE(navigations().empty());
}

TEST_F(BridgeScript, ReplacedPlayAndTheProgramsAnswer) {
  const std::string clip = "https://panel.vexo.test/media/tts/VE-0123456789.mp3";
  run("__VEXO_DESKTOP_TTS_PLAY__({ item_id: 'VE-0123456789', audio_url: '" + clip + "' }).then((v) => __r.first = v)");
  // Each valid play becomes one navigation to the bridge host, recorded by the test window's
  // handler.
  ASSERT_TRUE(pump_until([] { return navigations().size() == 1; }));
  run("__VEXO_DESKTOP_TTS_PLAY__({ item_id: 'VE-0123456789', audio_url: '" + clip +
      "', volume: 0.5 }).then((v) => __r.second = v)");
  ASSERT_TRUE(pump_until([] { return navigations().size() == 2; }));
  auto r = results([](const json& v) { return v.contains("first"); });
  // A second play with the same id resolves the first one as replaced and stopped.
  EXPECT_EQ(r["first"].dump(), R"({"itemId":"VE-0123456789","ok":false,"status":"replaced","stopped":true})");

  auto sent = navigations();
  // With no volume given, 1 is sent; the clip address is form-encoded.
  EXPECT_EQ(sent[0], "https://desktop-bridge.vexo.invalid/tts-play?item_id=VE-0123456789&audio_url=" +
                         form_encode(clip) + "&volume=1");
  EXPECT_EQ(query_of(sent[1]), "item_id=VE-0123456789&audio_url=" + form_encode(clip) + "&volume=0.5");

  // Answers for unknown ids are dropped; the pending id resolves with the answer itself.
  run("__VEXO_NATIVE_TTS_RESULT__({ itemId: 'VE-FFFFFFFFFF', ok: true }); __VEXO_NATIVE_TTS_RESULT__(null)");
  run("__VEXO_NATIVE_TTS_RESULT__({ itemId: 'VE-0123456789', ok: true, status: 'played', detail: '' })");
  r = results([](const json& v) { return v.contains("second"); });
  EXPECT_EQ(r["second"].dump(), R"({"itemId":"VE-0123456789","ok":true,"status":"played","detail":""})");

  // A non-numeric volume is sent as NaN and the play still goes out; it is left unanswered.
  run("__VEXO_DESKTOP_TTS_PLAY__({ item_id: 'VE-00000000AA', audio_url: 'x', volume: 'loud' })");
  ASSERT_TRUE(pump_until([] { return navigations().size() == 3; }));
  EXPECT_EQ(query_of(navigations()[2]), "item_id=VE-00000000AA&audio_url=x&volume=NaN");
}

TEST_F(BridgeScript, StopResolvesEveryPendingPlayAndSendsOneStop) {
  for (std::string id : {"VE-000000000A", "VE-000000000B", "VE-000000000C"}) {
    size_t before = navigations().size();
    run("__VEXO_DESKTOP_TTS_PLAY__({ item_id: '" + id + "', audio_url: 'https://a' }).then((v) => __r['" + id +
        "'] = v)");
    ASSERT_TRUE(pump_until([&] { return navigations().size() == before + 1; }));
  }
  run("__VEXO_DESKTOP_TTS_STOP__()");
  // One stop call resolves all three pending plays without any native answer.
  auto r = results([](const json& v) { return v.is_object() && v.size() == 3; });
  for (std::string id : {"VE-000000000A", "VE-000000000B", "VE-000000000C"})
    EXPECT_EQ(r[id].dump(), R"({"itemId":")" + id + R"(","ok":false,"status":"stopped","stopped":true})");
  // Three plays made three requests; the fourth is the single stop request.
  ASSERT_TRUE(pump_until([] { return navigations().size() == 4; }));
  EXPECT_EQ(navigations()[3], "https://desktop-bridge.vexo.invalid/tts-stop");
}

TEST_F(BridgeScript, DeviceRequestsAnswersAndTimeOut) {
  run("__VEXO_DESKTOP_AUDIO_DEVICES__().then((v) => __r.devices = v)");
  ASSERT_TRUE(pump_until([] { return navigations().size() == 1; }));
  auto first = Url::parse(navigations()[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path(), "/audio-devices");
  auto request_id = first_query_value(*first, "request_id").value_or("");
  // Request ids start with "audio-" and end with a counter: "-1" for the first request in this
  // document, "-2" for the next.
  EXPECT_TRUE(request_id.starts_with("audio-") && request_id.ends_with("-1")) << request_id;
  run("__VEXO_NATIVE_AUDIO_RESULT__({ requestId: '" + request_id + "', action: 'devices', ok: true })");
  auto r = results([](const json& v) { return v.contains("devices"); });
  EXPECT_EQ(r["devices"].dump(), R"({"requestId":")" + request_id + R"(","action":"devices","ok":true})");

  // An undefined device id still sends a request, with an empty device_id value.
  run("__VEXO_DESKTOP_AUDIO_SET_DEVICE__(undefined)");
  ASSERT_TRUE(pump_until([] { return navigations().size() == 2; }));
  auto set = Url::parse(navigations()[1]);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->path(), "/audio-set-device");
  EXPECT_TRUE(set->query()->ends_with("-2&device_id=")) << *set->query();

  // No answer is sent for the status request, so it resolves with the timeout detail once
  // kAudioTimeout has passed.
  run("__VEXO_DESKTOP_AUDIO_STATUS__().then((v) => __r.status = v)");
  ASSERT_TRUE(pump_until([] { return navigations().size() == 3; }));
  auto status_id = first_query_value(*Url::parse(navigations()[2]), "request_id").value_or("");
  r = results([](const json& v) { return v.contains("status"); });
  EXPECT_EQ(r["status"].dump(), R"({"requestId":")" + status_id +
                                    R"(","action":"audio-status","ok":false,"detail":"Przekroczono czas odpowiedzi audio (1.5 s)."})");
  // A late answer finds nothing pending.
  run("__VEXO_NATIVE_AUDIO_RESULT__({ requestId: '" + status_id + "', ok: true })");
}

TEST_F(BridgeScript, ExternalLinksGoThroughTheDesktop) {
  // The program's open-external address, followed by the form-encoded target.
  const std::string open_external = "https://panel.vexo.test/__desktop/open-external?url=";
  run("document.getElementById('tip').click()");
  ASSERT_TRUE(pump_until([] { return navigations().size() == 1; }));
  EXPECT_EQ(navigations()[0], open_external + form_encode("https://tips.test/x"));
  // A count of 0 shows that the bridge stopped the click before the page's own listener ran.
  auto clicks = wait_value(js_window(), "window.anchorClicks", [](const json& v) { return v.is_number(); });
  EXPECT_EQ(clicks, 0) << "the rerouted click must not reach the page's own listeners";

  // A click on a child of a profile link; the same host without "/@" goes on as usual.
  run("document.getElementById('inner').click()");
  ASSERT_TRUE(pump_until([] { return navigations().size() == 2; }));
  EXPECT_EQ(navigations()[1], open_external + form_encode("https://www.tiktok.test/@someone"));
  run("document.getElementById('video').click()");
  ASSERT_TRUE(pump_until([] { return navigations().size() == 3; }));
  EXPECT_EQ(navigations()[2], "https://www.tiktok.test/video/1");

  // Plain-http links are not rerouted either.
  run("document.getElementById('tip-http').click()");
  ASSERT_TRUE(pump_until([] { return navigations().size() == 4; }));
  EXPECT_EQ(navigations()[3], "http://tips.test/x");

  // window.open returns null to the page and becomes an open-external request.
  auto opened = wait_value(js_window(), "window.open('https://invite.test/abc')", [](const json&) { return true; });
  EXPECT_TRUE(opened.is_null());
  ASSERT_TRUE(pump_until([] { return navigations().size() == 5; }));
  EXPECT_EQ(navigations()[4], open_external + form_encode("https://invite.test/abc"));

  // The page's offline event becomes a bridge offline request.
  run("window.dispatchEvent(new Event('offline'))");
  ASSERT_TRUE(pump_until([] { return navigations().size() == 6; }));
  EXPECT_EQ(navigations()[5], "https://desktop-bridge.vexo.invalid/offline");
}

// ---- toasts ----

json toast_state() {
  // Returns the title, message, element count, title colour and position of the toast box. It
  // waits until exactly one such box exists.
  return wait_value(main_window(), R"JS((() => {
    const boxes = document.querySelectorAll("#__vexoDesktopToast");
    if (boxes.length !== 1) return { count: boxes.length };
    const [title, message] = boxes[0].children;
    return { count: 1, title: title.textContent, message: message.textContent,
             elements: boxes[0].querySelectorAll("*").length,
             accent: getComputedStyle(title).color, position: getComputedStyle(boxes[0]).position };
  })())JS",
                    [](const json& v) { return v.is_object() && v["count"] == 1; });
}

TEST(Toast, TextStaysTextAndKindPicksTheColour) {
  ASSERT_TRUE(load(main_window(), HttpsPanel::url("/page")));
  // Quotes, a backslash, a newline, markup and a closing script tag must all come out as plain
  // text.
  const std::string title = "Tytuł \"<b>x</b>\" \\ 'q'\nnowa linia </script>";
  const std::string message = "Wiadomość <img src=x onerror=\"window.__bad=1\"> & zażółć";
  struct Case {
    std::string kind, colour;
  } cases[] = {{"error", "rgb(251, 113, 133)"},
               {"success", "rgb(52, 211, 153)"},
               {"info", "rgb(103, 232, 249)"},
               {"Error", "rgb(103, 232, 249)"},
               {"@TITLE@", "rgb(103, 232, 249)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    shell::show_toast(*g_app, title, message + c.kind, c.kind);
    // Waits for this case's message, so the previous case's toast is not read.
    auto state = wait_value(main_window(), "document.getElementById('__vexoDesktopToast')?.children[1]?.textContent",
                            [&](const json& v) { return v == message + c.kind; });
    state = toast_state();
    EXPECT_EQ(state["title"], title);
    EXPECT_EQ(state["message"], message + c.kind);
    EXPECT_EQ(state["elements"], 2) << "markup must not become elements";
    EXPECT_EQ(state["accent"], c.colour);
    EXPECT_EQ(state["position"], "fixed");
  }
  // The img markup's onerror would set __bad had it become an element.
  auto bad = wait_value(main_window(), "window.__bad === undefined", [](const json&) { return true; });
  EXPECT_EQ(bad, true);
}

// ---- connection checks and the main window ----

bool main_shows(const std::string& fragment) {
  // Polls until the main window's address contains `fragment`; false if it never does.
  return pump_until([&] {
    auto u = main_window()->url();
    return u && u->str().find(fragment) != std::string::npos;
  });
}

class ConnectionPages : public ::testing::Test {
 protected:
  // Connection state is shared with the program, so each test starts with no check running, no
  // failures and a working login page.
  void SetUp() override {
    shell::connection_test_running = false;
    shell::connection_failures = 0;
    g_login_status = 200;
  }
};

TEST_F(ConnectionPages, UnforcedFailuresLeaveThePanelUntilTheThird) {
  shell::online = true;
  ASSERT_TRUE(load(main_window(), HttpsPanel::url("/login")));
  g_login_status = 503;
  for (int n = 1; n <= 2; ++n) {
    // An unforced probe that fails twice leaves the panel page in place.
    shell::connection_probe(*g_app, false);
    settle(std::chrono::milliseconds(150));
    EXPECT_EQ(main_window()->url()->str(), HttpsPanel::url("/login")) << "failure " << n;
  }
  // The third consecutive failure switches to the local offline page and marks the program
  // offline.
  shell::connection_probe(*g_app, false);
  EXPECT_TRUE(main_shows("state=offline"));
  EXPECT_TRUE(shell::is_local_page_url(*main_window()->url()));
  EXPECT_FALSE(shell::online);

  // Success while the status page shows: the panel is opened.
  g_login_status = 200;
  // A success while the status page shows opens /login and resets the failure count.
  shell::connection_probe(*g_app, false);
  EXPECT_TRUE(main_shows(HttpsPanel::url("/login")));
  EXPECT_EQ(shell::connection_failures, 0u);
}

TEST_F(ConnectionPages, ForcedCheckShowsConnectingThenOfflineAtOnce) {
  shell::online = true;
  ASSERT_TRUE(load(main_window(), HttpsPanel::url("/login")));
  g_login_status = 500;
  // A forced check shows the connecting page, then the offline page after a single failure.
  shell::start_connection_check(*g_app, true);
  EXPECT_TRUE(main_shows("state=connecting"));
  EXPECT_TRUE(main_shows("state=offline"));
  EXPECT_FALSE(shell::online);
  EXPECT_EQ(shell::connection_failures, 1u);
}

TEST_F(ConnectionPages, SuccessLeavesAShownPanelAlone) {
  ASSERT_TRUE(load(main_window(), HttpsPanel::url("/page")));
  eval_sync(main_window(), "window.__stay = 1; 1");
  // A successful probe while the panel shows neither navigates nor reloads; the marker survives.
  shell::connection_probe(*g_app, false);
  settle(std::chrono::milliseconds(200));
  EXPECT_EQ(main_window()->url()->str(), HttpsPanel::url("/page"));
  EXPECT_EQ(eval_json(main_window(), "window.__stay"), 1) << "the page must not be reloaded";
  EXPECT_TRUE(shell::online);
}

TEST_F(ConnectionPages, OfflineBridgeActionShowsTheOfflinePage) {
  shell::online = true;
  ASSERT_TRUE(load(main_window(), HttpsPanel::url("/page")));
  // Returning false refuses the navigation itself. The offline page shows, carrying the
  // offline-event detail in its address.
  EXPECT_FALSE(shell::handle_main_navigation(*g_app, shell::panel_host(),
                                             *Url::parse("https://desktop-bridge.vexo.invalid/offline")));
  EXPECT_TRUE(main_shows("state=offline"));
  EXPECT_TRUE(main_shows(form_encode(shell::kDetailOfflineEvent)));
  EXPECT_FALSE(shell::online);
}

// ---- bridge requests sent by real pages ----

// A window of `label` on the panel page with `handler` as its navigation handler.
platform::WindowPtr open_bridge_window(const std::string& label,
                                       bool (*handler)(const platform::App&, const Url&)) {
  // Closes any window with this label first, so the new one is built from this spec.
  if (auto old = g_app->get_window(label)) {
    (void)old->close();
    pump_until([&] { return !g_app->get_window(label); });
  }
  platform::WindowSpec spec;
  spec.label = label;
  spec.external_url = Url::parse(HttpsPanel::url("/page"));
  spec.title = label;
  spec.inner_size = platform::LogicalSize{400, 300};
  spec.init_script = shell::bridge_script(kAudioTimeout);
  // Only the function pointer is captured; g_app is read each time the handler runs.
  spec.on_navigation = [handler](const Url& url) { return handler(*g_app, url); };
  auto w = platform::build_window(*g_app, std::move(spec));
  if (!w) return nullptr;
  // The panel page itself, not the empty document that comes before it.
  EXPECT_TRUE(vexo::testing::loaded(*w, HttpsPanel::url("/page")));
  return *w;
}

// Each action runs from the engine's own navigation callback, which must survive it: the page
// that asked stays, and the action's effect shows.
bool send(const platform::WindowPtr& window, const std::string& bridge_path) {
  // True only if navigate was accepted; whether the action took effect is checked by the caller.
  return window->navigate(*Url::parse("https://desktop-bridge.vexo.invalid" + bridge_path)).has_value();
}

// The main window obeys only requests its own page sends, so they come from the page. Now and
// then the engine drops such a script navigation: the page's log then shows a load of the page
// itself starting and being cancelled, and no request reaches the navigation handler. Until
// that is understood the request is sent again, up to five times, and each resend is reported
// with what the web view did.
::testing::AssertionResult send_from_page(const platform::WindowPtr& window, const std::string& bridge_path,
                                          const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0)
      std::fprintf(stderr, "resending %s: %s\n", bridge_path.c_str(), vexo::testing::describe(window).c_str());
    // Sent from page script, not from the platform. A script that does not run ends the attempts
    // at once.
    if (eval_sync(window, "location.href = 'https://desktop-bridge.vexo.invalid" + bridge_path + "'; 1") != "1")
      return ::testing::AssertionFailure() << "the page ran no script: " << vexo::testing::describe(window);
    // Each attempt waits up to three seconds for `done` before resending.
    if (pump_until(done, std::chrono::seconds(3))) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << bridge_path << " had no effect: " << vexo::testing::describe(window);
}

TEST(PageRequests, ActionsCarriedOutFromTheEnginesCallback) {
  shell::online = true;
  shell::connection_test_running = false;
  ASSERT_TRUE(load(main_window(), HttpsPanel::url("/page")));
  // The offline request from the panel page takes effect when the program is no longer online.
  ASSERT_TRUE(send_from_page(main_window(), "/offline", [] { return !shell::online.load(); }));
  // Loaded, not only asked for, so that the retry below is refused by the status page.
  auto shown = wait_value(main_window(), "[location.href, document.readyState]", [](const json& v) {
    return v.is_array() && v[0].get<std::string>().find("state=offline") != std::string::npos && v[1] == "complete";
  });
  EXPECT_NE(shown.dump().find("state=offline"), std::string::npos) << shown.dump();
  EXPECT_FALSE(shell::online);
  // The local status page carries the bridge too.
  EXPECT_EQ(eval_json(main_window(), "typeof window.__VEXO_DESKTOP__"), "object") << "our own pages carry the bridge";

  // A retry while offline shows "connecting" and, with the panel up, loads the panel again.
  g_login_status = 200;
  // The retry from the offline page brings the program back online.
  ASSERT_TRUE(send_from_page(main_window(), "/retry", [] { return shell::online.load(); }));
  EXPECT_TRUE(main_shows(HttpsPanel::url("/login")));
  // Waits until the check has also finished, so the next steps do not overlap it.
  EXPECT_TRUE(pump_until([] { return shell::online.load() && !shell::connection_test_running.load(); }));

  // Window changes of the window whose own navigation asked.
  auto chat = open_bridge_window(shell::kMultiChatLabel, &shell::handle_multi_chat_navigation);
  ASSERT_TRUE(chat);
  eval_sync(chat, "window.__stay = 1; 1");
  // The window's own page asks for always-on-top. The page must not be reloaded, and the window
  // stays visible.
  ASSERT_TRUE(send(chat, "/multi-chat-prefs?alwaysOnTop=1"));
  settle(std::chrono::milliseconds(300));
  EXPECT_EQ(eval_json(chat, "window.__stay"), 1) << "the asking page must stay";
  EXPECT_TRUE(chat->is_visible());

  auto overlay = open_bridge_window(shell::kMultiChatOverlayLabel, &shell::handle_overlay_navigation);
  ASSERT_TRUE(overlay);
  // Made to ignore the cursor before its close request, showing that the close works in that
  // state.
  ASSERT_TRUE(overlay->set_ignore_cursor_events(true));
  ASSERT_TRUE(send(overlay, "/close-multi-chat-overlay"));
  // Closing the overlay leaves the chat window open; the chat window is closed next by its own
  // request.
  EXPECT_TRUE(pump_until([] { return !g_app->get_window(shell::kMultiChatOverlayLabel); }));
  ASSERT_TRUE(send(chat, "/close-multi-chat"));
  EXPECT_TRUE(pump_until([] { return !g_app->get_window(shell::kMultiChatLabel); }));
}

// ---- hostile pages ----

QWidget* main_host() {
  // Finds the visible top-level widget titled with the program's display name.
  const auto title = QString::fromUtf8(shell::kDisplayName.data(), static_cast<qsizetype>(shell::kDisplayName.size()));
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) return w;
  return nullptr;
}

// The engine's own pop-up window, when one is open.
QWebEngineView* popup_view() {
  // Any visible top-level widget that is itself a web view counts.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->inherits("QWebEngineView")) return static_cast<QWebEngineView*>(w);
  return nullptr;
}


// Real mouse clicks in the middle of a window, through the X server, until `reached` holds (a
// page that has just loaded may not take the first one yet).
bool click_middle_of(QWidget* window, const std::function<bool()>& reached) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Raised and activated before each attempt, so the click lands on this window.
    window->raise();
    window->activateWindow();
    settle(std::chrono::milliseconds(300));
    QPoint p = window->mapToGlobal(window->rect().center());
    // A --sync move to the centre, a one-pixel move, then a left click.
    std::string command = "xdotool mousemove --sync " + std::to_string(p.x()) + " " + std::to_string(p.y()) +
                          " mousemove_relative 1 1 click 1";
    // A failing xdotool ends the attempts at once.
    if (std::system(command.c_str()) != 0) return false;
    if (pump_until(reached, std::chrono::seconds(2))) return true;
  }
  return false;
}

bool logged(const LogMark& mark, const std::string& line) {
  // Waits until the log written since `mark` contains `line`.
  return pump_until([&] { return mark.since().find(line) != std::string::npos; });
}

// The engine refuses other programs' schemes itself, before any hook of ours: what shows is the
// click reaching the link, and nothing reaching the system's handler afterwards.
TEST(HostilePages, OtherSchemesInFramesAndPopUpsReachNothing) {
  // Taken before the page loads, so later checks see only this test's log lines.
  LogMark mark;
  ASSERT_TRUE(load(main_window(), HttpsPanel::url("/framed")));
  ASSERT_EQ(wait_value(main_window(), "document.querySelector('iframe').contentDocument.querySelector('a') !== null",
                       [](const json& v) { return v == true; }),
            true);
  QWidget* host = main_host();
  ASSERT_TRUE(host);
  // The link in the frame counts on the top window, so __clicks on the main window shows that the
  // click reached it.
  EXPECT_TRUE(click_middle_of(host, [] { return eval_json(main_window(), "window.__clicks || 0") == 1; }))
      << "the click must reach the link in the frame";
  // Gives any hand-off to the system handler time to reach the fake xdg-open.
  settle(std::chrono::milliseconds(1000));
  EXPECT_EQ(system_handler_calls(), "") << "nothing may reach the system's URL handler";

  // A pop-up that the panel page opens: the engine's own window, under the pop-up rules.
  eval_json(main_window(), "window.open('/popup') ? 1 : 0");
  QWebEngineView* popup = nullptr;
  ASSERT_TRUE(pump_until([&] { return (popup = popup_view()) != nullptr; }));
  // True once the pop-up shows /popup fully loaded; it is reused after the navigation attempt
  // below.
  auto shown = [&] {
    return pump_until([&] {
      auto state = eval_json(popup, "[location.href, document.readyState]");
      return state.is_array() && state[0] == HttpsPanel::url("/popup") && state[1] == "complete";
    });
  };
  ASSERT_TRUE(shown()) << vexo::testing::describe(popup);
  EXPECT_TRUE(click_middle_of(popup, [&] { return eval_json(popup, "window.__clicks || 0") == 1; }))
      << "the click must reach the link in the pop-up";
  // It carries no bridge script and cannot reach our pages.
  EXPECT_EQ(eval_json(popup, "typeof window.__VEXO_DESKTOP__"), "undefined");
  // The pop-up tries to reach a local page. It must stay on /popup, and nothing may be served.
  eval_json(popup, "(location.href = 'vexo://localhost/obs.html', 1)");
  settle(std::chrono::milliseconds(700));
  EXPECT_TRUE(shown()) << vexo::testing::describe(popup);
  EXPECT_EQ(served("/obs.html"), 0u);
  popup->close();

  settle(std::chrono::milliseconds(1000));
  EXPECT_EQ(system_handler_calls(), "") << "nothing may reach the system's URL handler";
  // Nor may this line appear in the log since the mark.
  EXPECT_EQ(mark.since().find("Otwieranie linku"), std::string::npos) << mark.since();
}

TEST(HostilePages, RemotePagesCannotReachLocalPages) {
  ASSERT_TRUE(load(main_window(), HttpsPanel::url("/page")));
  LogMark mark;
  // Framed, opened in a new window, navigated to: the engine refuses each (our scheme is local
  // to the program) before anything is served. The router allows our pages in the main window,
  // so only the engine stands between the page and them here.
  eval_json(main_window(), R"JS((() => {
    const frame = document.createElement("iframe");
    frame.src = "vexo://localhost/obs.html";
    document.body.appendChild(frame);
    window.open("vexo://localhost/obs.html");
    return 1;
  })())JS");
  // The main window also tries a direct navigation from page script.
  eval_sync(main_window(), "location.href = 'vexo://localhost/obs.html'; 1");
  settle(std::chrono::milliseconds(1000));
  // Nothing was served, the main window is still on /page, and no pop-up opened.
  EXPECT_EQ(served("/obs.html"), 0u);
  EXPECT_EQ(main_window()->url()->str(), HttpsPanel::url("/page"));
  EXPECT_FALSE(popup_view());

  // A local web server on the old local-page host is an ordinary blocked address.
  const std::string local_server = "http://vexo.localhost:" + std::to_string(g_panel->port()) + "/index.html";
  eval_sync(main_window(), "location.href = '" + local_server + "'; 1");
  // The router's refusal is logged with the full address.
  EXPECT_TRUE(logged(mark, "[WARN] Zablokowano nawigację: " + local_server + "\n"));
  EXPECT_EQ(main_window()->url()->str(), HttpsPanel::url("/page"));
}

TEST(HostilePages, BridgeRequestsFromAnAllowedNonPanelPageAreRefused) {
  shell::online = true;
  // cdn.vexo.test is mapped to the local server in main; a page there gets no bridge.
  ASSERT_TRUE(load(main_window(), "https://cdn.vexo.test/page"));
  EXPECT_EQ(eval_json(main_window(), "typeof window.__VEXO_DESKTOP__"), "undefined");
  LogMark mark;
  const std::string refused = "[WARN] Zablokowano nawigację: https://desktop-bridge.vexo.invalid/offline\n";
  // Done once the refusal is logged; the offline action must not run.
  EXPECT_TRUE(send_from_page(main_window(), "/offline", [&] { return mark.since().find(refused) != std::string::npos; }));
  settle(std::chrono::milliseconds(300));
  EXPECT_TRUE(shell::online) << "the offline action must not run";
  EXPECT_EQ(main_window()->url()->str(), "https://cdn.vexo.test/page");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no DISPLAY: the web-view tests need an X server (scripts/test.sh starts Xvfb)\n");
    return 0;
  }
  auto home = vexo::testing::isolate_home("bridge-gui");
  // Sets up the log file that LogMark reads from.
  vexo::testing::test_log_file();

  HttpsPanel panel;
  g_panel = &panel;
  panel.use_for_curl();
  panel.route("/login", [](const PanelRequest&) {
    // The status is read from g_login_status on each request.
    auto r = PanelResponse::with_status(g_login_status.load(), "<!doctype html><title>Vexo Login</title>login");
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    return r;
  });
  // Builds a route handler that serves `body` as HTML with status 200.
  auto html = [](const char* body) {
    return [body](const PanelRequest&) {
      auto r = PanelResponse::with_status(200, body);
      r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      return r;
    };
  };
  panel.route("/page", html(kPanelPage));
  panel.route("/framed", html(kFramedPage));
  // /frame and /popup both serve the page made of one link.
  panel.route("/frame", html(kSchemeLinkPage));
  panel.route("/popup", html(kSchemeLinkPage));
  // Chromium reaches the panel host, and a sub-domain of the maker's domain, on the local server
  // and trusts its certificate.
  std::string flags = "--host-resolver-rules=\"" + panel.host_resolver_rules() + ",MAP cdn.vexo.test:443 127.0.0.1:" +
                      std::to_string(panel.port()) + "\" --ignore-certificate-errors-spki-list=" + panel.spki_hash();
  vexo::testing::set_engine_flags(flags);

  // A stand-in for the system's URL handler records every address handed to it.
  auto bin = home / "bin";
  std::filesystem::create_directories(bin);
  g_system_handler_log = home / "system-handler.log";
  {
    std::ofstream s(bin / "xdg-open");
    // The script appends its arguments as one line to the log file.
    s << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" << g_system_handler_log.string() << "\"\n";
  }
  // owner_all makes the script executable.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // Prepends bin; if PATH is unset, a plain default follows it.
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);

  auto config = shell::application_config();
  // Wraps the program's page server, recording each page before the original serves it.
  config.serve_page = [serve = config.serve_page](std::string_view page) {
    {
      std::lock_guard lock(g_served_mutex);
      g_served.emplace_back(page);
    }
    return serve(page);
  };
  platform::Builder builder(argc, argv);
  auto app = builder.build(std::move(config));
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
    return 1;
  }
  g_app = *app;
  if (auto r = shell::create_main_window(*g_app); !r) {
    std::fprintf(stderr, "cannot build the main window: %s\n", r.error().c_str());
    return 1;
  }

  platform::WindowSpec spec;
  spec.label = kJsLabel;
  // Starts on about:blank; SetUp loads /page before each BridgeScript test.
  spec.external_url = Url::parse("about:blank");
  spec.title = "bridge";
  spec.inner_size = platform::LogicalSize{800, 600};
  spec.init_script = shell::bridge_script(kAudioTimeout);
  // Records and refuses bridge requests, open-external addresses and the two link hosts; every
  // other navigation is allowed.
  spec.on_navigation = [](const Url& url) {
    bool bridge = shell::is_bridge_request(url) || url.path() == shell::kOpenExternalPath ||
                  url.host() == "tips.test" || url.host() == "www.tiktok.test";
    if (!bridge) return true;
    std::lock_guard lock(g_nav_mutex);
    g_navigations.push_back(url.str());
    return false;
  };
  if (auto w = platform::build_window(*g_app, std::move(spec)); !w) {
    std::fprintf(stderr, "cannot build the test window: %s\n", w.error().c_str());
    return 1;
  }

  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // Removes the isolated home before _Exit, since no destructor or cleanup runs after it.
  std::filesystem::remove_all(home);
  std::_Exit(rc);
}
