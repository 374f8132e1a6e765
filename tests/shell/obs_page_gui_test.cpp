// The OBS page in a real OBS window under Xvfb, driving the real OBS Studio of the test services
// (scripts/services/30-obs.sh) through the page's own buttons and the page-command transport.
// Tests run in order on one window. What they change in OBS (program scene, an item's
// visibility, a mute, a recording, a scene of their own) is put back before they end.
// VEXO_SCREENSHOT_DIR, when set, receives screenshots of the connected and disconnected page.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "obs/obs_client.hpp"
#include "obs/obs_commands.hpp"
#include "obs/obs_password.hpp"
#include "platform/application.hpp"
#include "shell/app.hpp"
#include "shell/main_window.hpp"
#include "shell/windows.hpp"
#include "support/gui.hpp"
#include "support/require_service.hpp"

using namespace vexo;
using namespace std::chrono_literals;
using json = nlohmann::json;
using vexo::testing::eval_json;
using vexo::testing::pump_until;
using vexo::testing::settle;

namespace {

std::optional<platform::App> g_app;
std::uint16_t g_port = 0;
std::string g_password;
std::filesystem::path g_obs_run_dir;
std::filesystem::path g_direct_settings;  // settings for the test's own requests to OBS

const std::string kXssScene = "<img src=x onerror=alert(1)>";

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

#define REQUIRE_OBS()                                                                              \
  VEXO_REQUIRE_SERVICE(g_port, "no test OBS Studio or keyring: VEXO_TEST_OBS_PORT / VEXO_TEST_OBS_PASSWORD / " \
                               "VEXO_TEST_OBS_RUN_DIR / DBUS_SESSION_BUS_ADDRESS are not set (scripts/services)")

// One request straight to OBS, past the page: the responseData, or null on failure.
json obs_direct(const std::string& type, json data = json::object()) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io,
      [](std::string t, json d) -> obs::Awaitable<json> {
        auto c = co_await obs::obs_connect(g_direct_settings, g_password);
        if (!c) co_return json();
        auto r = co_await obs::obs_request(*c, std::move(t), std::move(d));
        co_await obs::obs_close(std::move(*c));
        co_return r ? *r : json();
      }(type, std::move(data)),
      boost::asio::use_future);
  io.run();
  return fut.get();
}

json napis_id() { return obs_direct("GetSceneItemId", {{"sceneName", "Scena główna"}, {"sourceName", "Napis"}})["sceneItemId"]; }
json napis_enabled() {
  return obs_direct("GetSceneItemEnabled", {{"sceneName", "Scena główna"}, {"sceneItemId", napis_id()}})["sceneItemEnabled"];
}

// The test collection's state, whatever an earlier run left behind.
void restore_obs() {
  (void)obs_direct("SetCurrentProgramScene", {{"sceneName", "Scena główna"}});
  (void)obs_direct("SetSceneItemEnabled", {{"sceneName", "Scena główna"}, {"sceneItemId", napis_id()}, {"sceneItemEnabled", true}});
  (void)obs_direct("RemoveScene", {{"sceneName", kXssScene}});
}

// Records every alert the page shows, as it shows it: an action's alert hides itself after a few
// seconds, which may pass before the state a test waits for arrives (a busy OBS answers late).
// One record per showing: the page sets tone, title and message and unhides in one turn.
bool record_alerts(const platform::WindowPtr& w) {
  return eval_json(w, R"JS((() => {
    if (window.__alerts) return true;
    window.__alerts = [];
    window.__alertPills = [];  // the connection pill as it stood when each alert was shown
    const alert = document.getElementById('alert');
    new MutationObserver(() => {
      if (alert.hidden) return;
      window.__alerts.push({tone: alert.getAttribute('data-tone'),
                           title: document.getElementById('alert-title').textContent,
                           message: document.getElementById('alert-message').textContent});
      window.__alertPills.push({pill: document.getElementById('connection-pill').getAttribute('data-state'),
                               pillLabel: document.getElementById('connection-label').textContent});
    }).observe(alert, {attributes: true, childList: true, subtree: true, characterData: true});
    return true;
  })())JS") == true;
}

// The last alert the page showed, whether or not it still shows.
json last_alert(const json& view) {
  return view["shown"].is_array() && !view["shown"].empty() ? view["shown"].back() : json();
}

// The connection pill as it stood when the last alert was shown: a poll tick may change it since.
json last_alert_pill(const json& view) {
  return view["shownPills"].is_array() && !view["shownPills"].empty() ? view["shownPills"].back() : json();
}

platform::WindowPtr obs_window() {
  shell::open_obs_window(*g_app);
  platform::WindowPtr w;
  pump_until([&] { return (w = g_app->get_window(shell::kObsLabel)) != nullptr; });
  // Loaded, and done with loading its settings.
  if (!w) {
    ADD_FAILURE() << "the OBS window did not open";
    return w;
  }
  vexo::testing::wait_value(w, "document.readyState === 'complete' && !!window.__VEXO_APP__",
                            [](const json& v) { return v == true; });
  vexo::testing::wait_value(w, "document.getElementById('connection-pill').getAttribute('data-state')",
                            [](const json& v) { return v.is_string() && v != "idle"; });
  EXPECT_TRUE(record_alerts(w)) << vexo::testing::describe(w);
  return w;
}

// What the page shows, read from its elements.
json view(const platform::WindowPtr& w) {
  return eval_json(w, R"JS((() => {
    const t = id => document.getElementById(id).textContent;
    const rows = id => [...document.getElementById(id).children].map(r =>
      r.classList.contains('empty') ? {empty: r.textContent}
        : {name: r.querySelector('.row-name').textContent,
           note: r.querySelector('.row-note') ? r.querySelector('.row-note').textContent : null,
           tag: (r.querySelector('.scene-tag') || r.querySelector('.state-button')).textContent,
           active: r.classList.contains('active')});
    const alert = document.getElementById('alert');
    return {
      pill: document.getElementById('connection-pill').getAttribute('data-state'), pillLabel: t('connection-label'),
      alert: alert.hidden ? null : {tone: alert.getAttribute('data-tone'), title: t('alert-title'), message: t('alert-message')},
      shown: window.__alerts || [], shownPills: window.__alertPills || [],
      obsVersion: t('obs-version'), websocket: t('websocket-version'), scene: t('current-scene'),
      stream: t('stream-status'), record: t('record-status'), recordActive: document.getElementById('record-card').classList.contains('active'),
      recordTitle: t('record-title'), streamDisabled: document.getElementById('stream-button').disabled,
      counts: [t('scene-count'), t('audio-count'), t('item-count')],
      scenes: rows('scene-list'), audio: rows('audio-list'), items: rows('item-list'),
      hint: t('password-hint'), forgetDisabled: document.getElementById('forget-button').disabled,
      host: document.getElementById('host').value, port: document.getElementById('port').value,
      remember: document.getElementById('remember').checked, sync: t('last-sync'),
      images: document.querySelectorAll('img').length, busy: document.getElementById('save-button').disabled
    };
  })())JS");
}

// Waits until `done` holds for what the page shows; returns the last view.
json wait_view(const platform::WindowPtr& w, const std::function<bool(const json&)>& done,
               std::chrono::milliseconds limit = 20s) {
  json v;
  if (!pump_until([&] {
        v = view(w);
        return v.is_object() && done(v);
      },
                  limit))
    vexo::testing::wait_failed(w, "the page's view to change", v.dump());
  return v;
}

// Clicks as a user would once the page is idle: a click while a call runs (a poll tick, say)
// is ignored by the page, so the check and the click happen in one turn of the page's script.
bool clicked(const platform::WindowPtr& w, const std::string& selector_script) {
  json result;
  pump_until([&] {
    result = eval_json(w, "(() => { if (document.getElementById('save-button').disabled) return 'busy'; const e = " +
                              selector_script + "; if (!e) return false; e.click(); return true; })()");
    return result != "busy";
  });
  return result == true;
}

// The button of the row named `name` in a list.
std::string row_button(const std::string& list, const std::string& name) {
  return "[...document.querySelectorAll('#" + list + " > *')].filter(r => r.querySelector('.row-name').textContent === " +
         json(name).dump() + ").map(r => r.tagName === 'BUTTON' ? r : r.querySelector('button'))[0]";
}

void screenshot(const std::string& name) {
  const char* dir = env("VEXO_SCREENSHOT_DIR");
  if (!dir) return;
  settle(2500ms);  // software rendering paints late under load
  std::string cmd = "import -window root '" + (std::filesystem::path(dir) / (name + ".png")).string() + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "screenshot failed: " << cmd;
}

std::string row_field(const json& rows, const std::string& name, const std::string& field) {
  for (const auto& r : rows)
    if (r.value("name", "") == name) return r.value(field, std::string());
  return "(no row " + name + ")";
}

// Whether some process (OBS writes recordings through a muxer process of its own) holds the file open.
bool held_open(const std::filesystem::path& file) {
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code fec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      if (std::filesystem::read_symlink(fd.path(), lec) == file) return true;
    }
  }
  return false;
}

std::vector<std::filesystem::path> recordings() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(g_obs_run_dir / "recordings", ec)) out.push_back(f.path());
  return out;
}

void type_settings(const platform::WindowPtr& w, std::uint16_t port, const std::string& password, bool remember) {
  ASSERT_EQ(eval_json(w, "(() => { document.getElementById('host').value = ' 127.0.0.1 ';"
                         " document.getElementById('port').value = '" + std::to_string(port) + "';"
                         " document.getElementById('password').value = " + json(password).dump() + ";"
                         " document.getElementById('remember').checked = " + (remember ? "true" : "false") +
                         "; return true; })()"),
            true);
}

}  // namespace

// Settings that point at a port where nothing listens: the silent first snapshot fails and the
// page shows the disconnected state without an alert.
TEST(ObsPage, StartsDisconnectedWhenNothingListens) {
  auto w = obs_window();
  ASSERT_TRUE(w);
  auto v = wait_view(w, [](const json& p) { return p["pill"] == "error"; });
  EXPECT_EQ(v["pillLabel"], "OBS rozłączony");
  EXPECT_EQ(v["alert"], nullptr) << "a silent refresh shows no alert";
  EXPECT_EQ(v["host"], "127.0.0.1");
  EXPECT_EQ(v["port"], "1");
  EXPECT_EQ(v["remember"], false);
  EXPECT_EQ(v["hint"], "Hasło nie jest zapisane.");
  EXPECT_EQ(v["forgetDisabled"], true);
  EXPECT_EQ(v["scenes"], json::array({{{"empty", "Oczekiwanie na ponowne uruchomienie OBS…"}}}));
  EXPECT_EQ(v["counts"], json({"0", "0", "0"}));
  EXPECT_EQ(v["streamDisabled"], true);
  EXPECT_EQ(v["sync"], "Brak synchronizacji");
  screenshot("obs-disconnected");
}

TEST(ObsPage, SaveAndConnectRendersTheSnapshot) {
  REQUIRE_OBS();
  auto w = obs_window();
  type_settings(w, g_port, g_password, false);
  ASSERT_TRUE(clicked(w, "document.getElementById('save-button')"));
  // The success alert hides itself after 4.5 s: what the page showed is read from the record.
  auto v = wait_view(w, [](const json& p) { return last_alert(p)["title"] == "Połączono z OBS"; });
  EXPECT_EQ(last_alert_pill(v), json({{"pill", "connected"}, {"pillLabel", "OBS połączony"}}));
  EXPECT_EQ(last_alert(v)["tone"], "success");
  EXPECT_EQ(last_alert(v)["message"], "Ustawienia zostały zapisane, a lokalne sterowanie jest aktywne.");
  EXPECT_EQ(v["hint"], "Hasło działa tylko do zamknięcia tego okna.");
  EXPECT_TRUE(v["sync"].get<std::string>().starts_with("Synchronizacja ")) << v["sync"];
  EXPECT_EQ(v["streamDisabled"], false);

  // What OBS itself reports, in the page's order.
  json version = obs_direct("GetVersion");
  EXPECT_EQ(v["obsVersion"], version["obsVersion"]);
  EXPECT_EQ(v["websocket"], "WebSocket " + version["obsWebSocketVersion"].get<std::string>());
  EXPECT_EQ(v["scene"], "Scena główna");
  std::vector<std::string> scenes, tags;
  for (const auto& s : v["scenes"]) {
    scenes.push_back(s["name"]);
    tags.push_back(s["tag"]);
  }
  // Index order: OBS lists the top scene of its dock with the highest index.
  // (A scene made over WebSocket goes to the bottom: index 0.)
  EXPECT_EQ(scenes, (std::vector<std::string>{kXssScene, "Pusta", "Kamera", "Przerwa", "Scena główna"}));
  EXPECT_EQ(tags, (std::vector<std::string>{"PRZEŁĄCZ", "PRZEŁĄCZ", "PRZEŁĄCZ", "PRZEŁĄCZ", "AKTYWNA"}));
  EXPECT_TRUE(v["scenes"][4]["active"]);
  EXPECT_EQ(v["counts"][0], "5");

  std::vector<std::string> items;
  for (const auto& i : v["items"]) items.push_back(i["name"].get<std::string>() + "|" + i["tag"].get<std::string>());
  EXPECT_EQ(items, (std::vector<std::string>{"Logo|WIDOCZNE", "Mikrofon|WIDOCZNE", "Muzyka|WIDOCZNE", "Napis|WIDOCZNE",
                                             "Tło|WIDOCZNE", "Ukryta plansza|UKRYTE"}));
  EXPECT_EQ(row_field(v["items"], "Logo", "note"), "image_source • zablokowane w OBS");

  // Audio inputs: the ones whose mute state OBS reports, sorted, with that state.
  std::vector<std::string> audio;
  for (const auto& a : v["audio"]) {
    json muted = obs_direct("GetInputMute", {{"inputName", a["name"]}});
    audio.push_back(a["name"].get<std::string>());
    EXPECT_EQ(a["tag"], muted["inputMuted"] == true ? "WYCISZONE" : "DŹWIĘK ON") << a["name"];
  }
  EXPECT_TRUE(std::is_sorted(audio.begin(), audio.end(), [](const auto& a, const auto& b) {
    return obs::unicode_lower(a) < obs::unicode_lower(b);
  }));
  EXPECT_NE(std::find(audio.begin(), audio.end(), "Muzyka"), audio.end());
  EXPECT_EQ(std::find(audio.begin(), audio.end(), "Tło"), audio.end()) << "no audio, no row";
  EXPECT_EQ(row_field(v["audio"], "Muzyka", "note"), "ffmpeg_source");
  screenshot("obs-connected");
}

TEST(ObsPage, SceneNamesAreTextNotMarkup) {
  REQUIRE_OBS();
  auto w = obs_window();
  auto v = view(w);
  EXPECT_EQ(row_field(v["scenes"], kXssScene, "tag"), "PRZEŁĄCZ");
  EXPECT_EQ(v["images"], 0);
}

TEST(ObsPage, SwitchSceneAndBack) {
  REQUIRE_OBS();
  auto w = obs_window();
  ASSERT_TRUE(clicked(w, row_button("scene-list", kXssScene)));
  auto v = wait_view(w, [](const json& p) { return p["scene"] == kXssScene && !p["busy"].get<bool>(); });
  ASSERT_EQ(v["scene"], kXssScene) << v.dump();
  EXPECT_EQ(last_alert(v)["title"], "Scena przełączona");
  EXPECT_EQ(last_alert(v)["message"], "Aktywna scena: " + kXssScene);
  EXPECT_EQ(obs_direct("GetCurrentProgramScene")["currentProgramSceneName"], kXssScene);
  EXPECT_EQ(v["items"], json::array({{{"empty", "Aktywna scena nie zawiera elementów sterowanych przez WebSocket."}}}));
  EXPECT_EQ(v["images"], 0);


  ASSERT_TRUE(clicked(w, row_button("scene-list", "Scena główna")));
  v = wait_view(w, [](const json& p) { return p["scene"] == "Scena główna" && !p["busy"].get<bool>(); });
  EXPECT_EQ(obs_direct("GetCurrentProgramScene")["currentProgramSceneName"], "Scena główna");
}

TEST(ObsPage, HideAnItemAndShowItAgain) {
  REQUIRE_OBS();
  auto w = obs_window();
  auto enabled = [] { return napis_enabled(); };
  ASSERT_EQ(enabled(), true);
  ASSERT_TRUE(clicked(w, row_button("item-list", "Napis")));
  auto v = wait_view(w, [](const json& p) { return row_field(p["items"], "Napis", "tag") == "UKRYTE"; });
  EXPECT_EQ(last_alert(v)["title"], "Źródło ukryte");
  EXPECT_EQ(last_alert(v)["message"], "Źródło zostało ukryte.");
  EXPECT_EQ(enabled(), false);
  ASSERT_TRUE(clicked(w, row_button("item-list", "Napis")));
  v = wait_view(w, [](const json& p) { return row_field(p["items"], "Napis", "tag") == "WIDOCZNE"; });
  EXPECT_EQ(last_alert(v)["title"], "Źródło pokazane");
  EXPECT_EQ(enabled(), true);
}

TEST(ObsPage, MuteAnInputAndUnmuteIt) {
  REQUIRE_OBS();
  auto w = obs_window();
  auto muted = [] { return obs_direct("GetInputMute", {{"inputName", "Muzyka"}})["inputMuted"]; };
  const bool before = muted() == true;
  ASSERT_TRUE(clicked(w, row_button("audio-list", "Muzyka")));
  auto v = wait_view(w, [&](const json& p) {
    return row_field(p["audio"], "Muzyka", "tag") == (before ? "DŹWIĘK ON" : "WYCISZONE");
  });
  EXPECT_EQ(last_alert(v)["title"], before ? "Dźwięk włączony" : "Źródło wyciszone");
  EXPECT_EQ(last_alert(v)["message"], before ? "Włączono dźwięk: Muzyka" : "Wyciszono: Muzyka");
  EXPECT_EQ(muted(), !before);
  ASSERT_TRUE(clicked(w, row_button("audio-list", "Muzyka")));
  wait_view(w, [&](const json& p) { return row_field(p["audio"], "Muzyka", "tag") == (before ? "WYCISZONE" : "DŹWIĘK ON"); });
  EXPECT_EQ(muted(), before);
}

// The page asks before it starts or stops; the recording file appears, and is closed after the stop.
TEST(ObsPage, StartAndStopRecording) {
  REQUIRE_OBS();
  auto w = obs_window();
  ASSERT_EQ(eval_json(w, "(window.__asked = [], window.confirm = q => (window.__asked.push(q), true), true)"), true);
  const auto before = recordings();
  ASSERT_TRUE(clicked(w, "document.getElementById('record-button')"));
  auto v = wait_view(w, [](const json& p) { return p["record"] == "Nagrywanie"; });
  EXPECT_EQ(v["recordActive"], true);
  EXPECT_EQ(v["recordTitle"], "Zatrzymaj nagrywanie");
  EXPECT_EQ(last_alert(v), json({{"tone", "success"}, {"title", "Sterowanie nagrywaniem"},
                                 {"message", "Nagrywanie OBS zostało uruchomione."}}));
  std::filesystem::path file;
  pump_until([&] {
    for (const auto& f : recordings())
      if (std::find(before.begin(), before.end(), f) == before.end()) file = f;
    return !file.empty() && std::filesystem::file_size(file) > 0;
  });
  ASSERT_FALSE(file.empty()) << "no recording file appeared";
  EXPECT_TRUE(held_open(file));
  settle(1s);

  ASSERT_TRUE(clicked(w, "document.getElementById('record-button')"));
  v = wait_view(w, [](const json& p) { return p["record"] == "Zatrzymane" && !p["busy"].get<bool>(); });
  EXPECT_EQ(last_alert(v), json({{"tone", "success"}, {"title", "Sterowanie nagrywaniem"},
                                 {"message", "Nagrywanie OBS zostało zatrzymane."}}));
  EXPECT_EQ(eval_json(w, "window.__asked"), json({"Uruchomić nagrywanie w OBS?", "Zatrzymać aktualne nagrywanie w OBS?"}));
  EXPECT_TRUE(pump_until([&] { return !held_open(file); })) << "OBS still writes " << file;
  EXPECT_EQ(obs_direct("GetRecordStatus")["outputActive"], false);
}

TEST(ObsPage, WrongPasswordShowsOurText) {
  REQUIRE_OBS();
  auto w = obs_window();
  type_settings(w, g_port, g_password + "x", false);
  ASSERT_TRUE(clicked(w, "document.getElementById('test-button')"));
  auto v = wait_view(w, [](const json& p) { return last_alert(p)["title"] == "Test połączenia nieudany"; });
  EXPECT_EQ(last_alert(v), json({{"tone", "error"}, {"title", "Test połączenia nieudany"},
                                 {"message", "OBS zamknął połączenie: Authentication failed. (4009). Sprawdź hasło WebSocket."}}));
  // A silent poll tick with the same wrong password may have shown "OBS rozłączony" since.
  EXPECT_EQ(last_alert_pill(v), json({{"pill", "error"}, {"pillLabel", "Połączenie nieudane"}}));
  // The right password again: the test reports the versions.
  type_settings(w, g_port, g_password, false);
  ASSERT_TRUE(clicked(w, "document.getElementById('test-button')"));
  // The success alert hides itself after 5 s: what the page showed is read from the record.
  v = wait_view(w, [](const json& p) { return last_alert(p)["title"] == "Test zakończony powodzeniem"; });
  EXPECT_TRUE(last_alert(v)["message"].get<std::string>().starts_with("OBS ")) << last_alert(v);
  EXPECT_EQ(last_alert_pill(v)["pillLabel"], "OBS połączony");
}

// OBS gone (nothing listens on the saved port): the save succeeds, the refresh fails, and the
// page shows the disconnected state with the unreachable alert.
TEST(ObsPage, ObsStoppedShowsTheDisconnectedState) {
  REQUIRE_OBS();
  auto w = obs_window();
  type_settings(w, 1, "", false);
  ASSERT_TRUE(clicked(w, "document.getElementById('save-button')"));
  auto v = wait_view(w, [](const json& p) { return p["alert"].is_object() && p["alert"]["title"] == "OBS jest niedostępny"; });
  EXPECT_EQ(v["alert"]["message"],
            "Nie można połączyć z OBS. Uruchom OBS Studio, włącz serwer WebSocket i sprawdź port 4455.");
  EXPECT_EQ(v["pill"], "error");
  EXPECT_EQ(v["pillLabel"], "OBS rozłączony");
  EXPECT_EQ(v["scenes"], json::array({{{"empty", "Oczekiwanie na ponowne uruchomienie OBS…"}}}));
  EXPECT_EQ(v["streamDisabled"], true);
  EXPECT_EQ(v["obsVersion"], "—");
}

// ---- the page's own logic, with a scripted stand-in for the command-call function -----------

namespace {

// The OBS page in a window of its own whose page API is a stand-in: each command answers as
// `answers` says ({"ok": v}, {"error": text}, or "hold" to keep it pending until released).
platform::WindowPtr fake_page(const std::string& label, const json& answers, bool without_api = false) {
  platform::WindowSpec spec = shell::obs_window_spec();
  spec.label = label;
  spec.init_script = R"JS((function () {
    var fake = window.__FAKE__ = { calls: [], answers: )JS" + answers.dump() + R"JS(, pending: [] };
    var api = { core: { invoke: function (cmd, args) {
      fake.calls.push({ cmd: cmd, args: args, at: Date.now() });
      var a = fake.answers[cmd];
      return new Promise(function (resolve, reject) {
        var settle = function (x) { if (x && Object.prototype.hasOwnProperty.call(x, "error")) reject(x.error); else resolve(x ? x.ok : undefined); };
        if (a === "hold") fake.pending.push(function () { settle({ ok: { ok: true, message: "puszczone" } }); }); else settle(a);
      });
    } } };
    Object.defineProperty(window, "__VEXO_APP__", { configurable: false, get: function () { return )JS" +
                     std::string(without_api ? "undefined" : "api") + R"JS(; }, set: function () {} });
    // The page's clock as the test sees it: poll ticks are counted, and while held, timers of a
    // second or more (an alert hiding itself) wait until the test runs them.
    var timers = window.__TIMERS__ = { ticks: 0, hold: false, held: [] };
    var setTimeoutReal = window.setTimeout.bind(window), setIntervalReal = window.setInterval.bind(window);
    window.setTimeout = function (fn, ms) {
      if (timers.hold && ms >= 1000) { timers.held.push(fn); return 0; }
      return setTimeoutReal(fn, ms);
    };
    window.setInterval = function (fn, ms) { return setIntervalReal(function () { fn(); timers.ticks += 1; }, ms); };
  })();)JS";
  auto w = platform::build_window(*g_app, spec);
  if (!w) return nullptr;
  vexo::testing::wait_value(*w, "document.readyState === 'complete' && !!window.__FAKE__",
                            [](const json& v) { return v == true; });
  EXPECT_TRUE(record_alerts(*w)) << vexo::testing::describe(*w);
  return *w;
}

// Waits until the page's poll timer has ticked once more (and its tick has called what it calls).
::testing::AssertionResult poll_ticked(const platform::WindowPtr& w) {
  const json before = eval_json(w, "__TIMERS__.ticks");
  if (!before.is_number()) return ::testing::AssertionFailure() << vexo::testing::describe(w);
  if (pump_until([&] {
        json now = eval_json(w, "__TIMERS__.ticks");
        return now.is_number() && now.get<int>() > before.get<int>();
      }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no poll tick; " << vexo::testing::describe(w);
}

json calls(const platform::WindowPtr& w) { return eval_json(w, "window.__FAKE__.calls.map(c => c.cmd)"); }

const json kSnapshot = json::parse(R"({"connected":true,"obsVersion":"29.0.2","websocketVersion":"5.1.0","rpcVersion":1,
  "currentScene":"A","scenes":[{"name":"A","index":0,"current":true},{"name":"B","index":1,"current":false}],
  "sceneItems":[],"audioInputs":[],
  "streaming":{"active":false,"paused":false,"reconnecting":false,"timecode":"00:00:00"},
  "recording":{"active":true,"paused":true,"reconnecting":false,"timecode":"00:00:07"}})");
const json kSettings = json::parse(R"({"host":"127.0.0.1","port":4455,"rememberPassword":true,"hasSavedPassword":true,"localOnly":true})");

}  // namespace

TEST(ObsPageLogic, WithoutThePageApiNothingIsCalled) {
  auto w = fake_page("obs-no-api", json::object(), true);
  ASSERT_TRUE(w);
  auto v = wait_view(w, [](const json& p) { return p["pill"] == "error"; });
  EXPECT_EQ(v["pillLabel"], "Brak mostu aplikacji");
  EXPECT_EQ(v["alert"], json({{"tone", "error"}, {"title", "Moduł desktopowy niedostępny"},
                              {"message", "Nie udało się uruchomić lokalnego mostu aplikacji. Uruchom moduł z aplikacji desktopowej."}}));
  for (const char* id : {"save-button", "test-button", "refresh-button", "forget-button"})
    (void)eval_json(w, std::string("document.getElementById('") + id + "').click()");
  EXPECT_EQ(calls(w), json::array());
  (void)w->close();
}

// A failed settings load leaves the polling idle (a poll tick passes and calls nothing); the
// refresh button still reaches OBS.
TEST(ObsPageLogic, FailedSettingsLoadLeavesThePollingIdle) {
  auto w = fake_page("obs-bad-settings", {{"obs_get_settings", {{"error", "Plik ustawień OBS jest uszkodzony: x"}}},
                                          {"obs_get_snapshot", {{"ok", kSnapshot}}}});
  ASSERT_TRUE(w);
  auto v = wait_view(w, [](const json& p) { return p["pillLabel"] == "Błąd ustawień"; });
  EXPECT_EQ(v["alert"]["title"], "Nie udało się odczytać ustawień");
  EXPECT_EQ(v["alert"]["message"], "Plik ustawień OBS jest uszkodzony: x");
  ASSERT_TRUE(poll_ticked(w));
  EXPECT_EQ(calls(w), json({"obs_get_settings"}));
  ASSERT_TRUE(clicked(w, "document.getElementById('refresh-button')"));
  v = wait_view(w, [](const json& p) { return p["pill"] == "connected"; });
  EXPECT_EQ(calls(w), json({"obs_get_settings", "obs_get_snapshot"}));
  (void)w->close();
}

// What the form sends: the host trimmed, the port from its leading digits or null, the password
// as typed or null when empty.
TEST(ObsPageLogic, FormValuesAsSent) {
  auto w = fake_page("obs-form", {{"obs_get_settings", {{"ok", kSettings}}},
                                  {"obs_save_settings", {{"error", "invalid args `settings` for command `obs_save_settings`: invalid type: null, expected u16"}}},
                                  {"obs_get_snapshot", {{"ok", kSnapshot}}}});
  ASSERT_TRUE(w);
  wait_view(w, [](const json& p) { return p["pill"] == "connected"; });
  const std::pair<std::string, json> cases[] = {
      {"'  localhost ', '', ''", {{"settings", {{"host", "localhost"}, {"port", nullptr}, {"rememberPassword", true}}}, {"password", nullptr}}},
      {"'::1', '4456abc', '  '", {{"settings", {{"host", "::1"}, {"port", 4456}, {"rememberPassword", true}}}, {"password", "  "}}},
  };
  for (const auto& [values, sent] : cases) {
    ASSERT_EQ(eval_json(w, "(([h, p, pw]) => { document.getElementById('host').value = h; document.getElementById('port').type = 'text';"
                           " document.getElementById('port').value = p; document.getElementById('password').value = pw; return true; })([" +
                               values + "])"),
              true);
    ASSERT_TRUE(clicked(w, "document.getElementById('save-button')"));
    auto v = wait_view(w, [](const json& p) { return p["alert"].is_object() && p["alert"]["title"] == "Nie udało się połączyć z OBS"; });
    EXPECT_EQ(v["pillLabel"], "Połączenie nieudane");
    EXPECT_EQ(v["scenes"], json::array({{{"empty", "OBS jest obecnie niedostępny."}}}));
    EXPECT_EQ(eval_json(w, "__FAKE__.calls.filter(c => c.cmd === 'obs_save_settings').pop().args"), sent) << values;
    (void)eval_json(w, "(document.getElementById('alert-close').click(), true)");
  }
  (void)w->close();
}

// An action: the confirmation matches the last snapshot, a poll tick is skipped while it runs,
// the refresh comes 500 ms after the answer, and its auto-hiding alert does not hide a newer
// alert with another title.
TEST(ObsPageLogic, ToggleConfirmsSkipsPollsAndRefreshesLater) {
  auto w = fake_page("obs-toggle", {{"obs_get_settings", {{"ok", kSettings}}}, {"obs_get_snapshot", {{"ok", kSnapshot}}},
                                    {"obs_toggle_record", "hold"}});
  ASSERT_TRUE(w);
  auto v = wait_view(w, [](const json& p) { return p["pill"] == "connected"; });
  EXPECT_EQ(v["record"], "Wstrzymane");
  ASSERT_TRUE(clicked(w, row_button("scene-list", "A")));  // the program scene: nothing
  ASSERT_EQ(eval_json(w, "(window.__asked = [], window.confirm = q => (window.__asked.push(q), true), true)"), true);
  ASSERT_EQ(eval_json(w, "(__TIMERS__.hold = true)"), true);
  ASSERT_TRUE(clicked(w, "document.getElementById('record-button')"));
  const auto before = calls(w).size();
  ASSERT_TRUE(poll_ticked(w));
  EXPECT_EQ(calls(w).size(), before) << calls(w).dump() << ": a poll tick while busy calls nothing";
  ASSERT_EQ(eval_json(w, "(__FAKE__.answers.obs_get_snapshot = {error: 'OBS poszedł spać'}, __FAKE__.pending.pop()(), true)"), true);
  v = wait_view(w, [](const json& p) { return p["pillLabel"] == "OBS rozłączony"; });
  EXPECT_EQ(eval_json(w, "window.__asked"), json({"Zatrzymać aktualne nagrywanie w OBS?"}));
  auto gap = eval_json(w, "(() => { const c = __FAKE__.calls; const t = c.findIndex(x => x.cmd === 'obs_toggle_record');"
                          " return c[t + 1].cmd + ' ' + (c[t + 1].at - c[t].at >= 500); })()");
  EXPECT_EQ(gap, "obs_get_snapshot true");
  EXPECT_EQ(eval_json(w, "__FAKE__.calls.filter(c => c.cmd === 'obs_set_scene').length"), 0);
  // The silent refresh failed without an alert of its own; the action's alert hides after 3.5 s.
  EXPECT_EQ(last_alert(v), json({{"tone", "success"}, {"title", "Sterowanie nagrywaniem"}, {"message", "puszczone"}}));
  // A newer alert with another title stays when the older one's timer runs out.
  ASSERT_TRUE(clicked(w, "document.getElementById('refresh-button')"));
  v = wait_view(w, [](const json& p) { return p["alert"].is_object() && p["alert"]["title"] == "OBS jest niedostępny"; });
  ASSERT_EQ(eval_json(w, "__TIMERS__.held.splice(0).map(f => (f(), 1)).length"), 1) << "the action alert's timer";
  EXPECT_EQ(view(w)["alert"]["title"], "OBS jest niedostępny");
  (void)w->close();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!env("DISPLAY")) {
    std::fprintf(stderr, "no DISPLAY: the web-view tests need an X server (scripts/test.sh starts Xvfb)\n");
    return vexo::testing::in_ci() ? 1 : 0;
  }
  auto home = vexo::testing::isolate_home("obs-page-gui");
  vexo::testing::set_engine_flags();
  if (env("VEXO_TEST_OBS_PORT") && env("VEXO_TEST_OBS_PASSWORD") && env("VEXO_TEST_OBS_RUN_DIR") &&
      env("DBUS_SESSION_BUS_ADDRESS")) {
    g_port = static_cast<std::uint16_t>(std::atoi(env("VEXO_TEST_OBS_PORT")));
    g_password = env("VEXO_TEST_OBS_PASSWORD");
    g_obs_run_dir = env("VEXO_TEST_OBS_RUN_DIR");
  }

  platform::Builder builder(argc, argv);
  builder.invoke_handler(shell::invoke_handler);
  auto app = builder.build(shell::application_config());
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
    return 1;
  }
  g_app = *app;
  auto state = obs::obs_state_new(*g_app);
  if (!state) {
    std::fprintf(stderr, "cannot make the OBS state: %s\n", state.error().c_str());
    return 1;
  }
  g_app->manage(*state);
  // The page starts with a port where nothing listens.
  (void)obs::write_obs_settings((*state)->settings_path, {"127.0.0.1", 1, false});
  if (auto r = shell::create_main_window(*g_app); !r) {
    std::fprintf(stderr, "cannot build the main window: %s\n", r.error().c_str());
    return 1;
  }

  bool scene_made = false;
  if (g_port) {
    g_direct_settings = home / "direct-obs-settings.json";
    (void)obs::write_obs_settings(g_direct_settings, {"127.0.0.1", g_port, false});
    restore_obs();
    scene_made = obs_direct("CreateScene", {{"sceneName", kXssScene}}).is_object();
  }
  int rc = RUN_ALL_TESTS();
  if (scene_made) restore_obs();
  std::fflush(nullptr);
  std::_Exit(rc);
}
