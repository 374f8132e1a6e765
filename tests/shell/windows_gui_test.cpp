// The about and OBS windows, and page commands from every window, in real web views under
// Xvfb. Remote pages come from a local HTTPS server under the test panel's real address.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "text_files.hpp"
#include "platform/application.hpp"
#include "platform/tray.hpp"
#include "platform/window_builder.hpp"
#include "shell/app.hpp"
#include "shell/main_window.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"
#include "support/gui.hpp"
#include "support/https_panel.hpp"

using namespace vexo;
using json = nlohmann::json;
using vexo::testing::eval_json;
using vexo::testing::eval_sync;
using vexo::testing::loaded_containing;
using vexo::testing::HttpsPanel;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;
using vexo::testing::pump_until;
using vexo::testing::settle;

namespace {

// The application under test. It is built once in main and shared by every test. It is optional so
// that it can be declared before the Builder exists.
std::optional<platform::App> g_app;

// What reached the program's dispatcher. `obs_get_snapshot` is held unanswered so that a test
// can answer it later; every other name goes to the real dispatcher.
std::mutex g_mutex;
// Names of every invocation that reached counting_handler, held or forwarded, in arrival order.
// Tests compare its size before and after their calls to show that refused commands never arrive
// here.
std::vector<std::string> g_dispatched;
// Copies of the held obs_get_snapshot invocations. Such an invocation gets an answer only when a
// test calls resolve() on one of these copies.
std::vector<platform::CommandInvocation> g_held;

// Installed as the Builder's invoke handler in main. It records the name under g_mutex. It then
// either parks obs_get_snapshot and reports it handled, or forwards the call to
// shell::invoke_handler once the lock scope has ended.
bool counting_handler(const platform::App& app, platform::CommandInvocation& invocation) {
  {
    std::lock_guard lock(g_mutex);
    g_dispatched.push_back(invocation.name);
    if (invocation.name == "obs_get_snapshot") {
      // Returning true without resolving leaves the page's promise pending until a test resolves
      // this copy.
      g_held.push_back(invocation);
      return true;
    }
  }
  // Runs outside the lock, so the real handler never runs while g_mutex is held.
  return shell::invoke_handler(app, invocation);
}

size_t dispatched_count() {
  // Read under g_mutex, like every other access to g_dispatched.
  std::lock_guard lock(g_mutex);
  return g_dispatched.size();
}

// Pumps the event loop until the app holds a window with this label. If pump_until gives up first,
// the result is null, so callers assert on it.
platform::WindowPtr wait_window(std::string_view label) {
  platform::WindowPtr w;
  pump_until([&] { return (w = g_app->get_window(label)) != nullptr; });
  return w;
}

// Calls a page command the way a page does and returns {"ok": ...} or {"error": ...};
// null when no answer came within `limit`.
json call(const platform::WindowPtr& w, const std::string& command, const json& args = json::object(),
          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Each call gets a fresh numeric key into window.__calls. An answer left over from an earlier
  // call in the same document is therefore never read as this call's answer.
  static int counter = 0;
  std::string key = std::to_string(++counter);
  // The script starts the invoke and returns at once. The promise later stores {ok: value} or
  // {error: reason} under the key. The script returns 'no api' when the page has no __VEXO_APP__.
  auto started = eval_sync(w, "(() => { window.__calls = window.__calls || {};"
                              " if (!window.__VEXO_APP__) return 'no api';"
                              " window.__VEXO_APP__.core.invoke(" + json(command).dump() + ", " + args.dump() + ")"
                              ".then(v => { __calls[" + key + "] = {ok: v}; },"
                              " e => { __calls[" + key + "] = {error: e}; }); return 'started'; })()");
  // eval_sync yields the JSON encoding of the result, hence the quoted "started". Any other result
  // comes back as {"start": ...}, so a failing expectation shows what the page answered.
  if (started.value_or("") != "\"started\"") return {{"start", started.value_or("")}};
  json out;
  // Polls until the entry appears. If `limit` runs out first, `out` stays null; the snapshot test
  // relies on this.
  pump_until([&] {
    out = eval_json(w, "window.__calls[" + key + "] || null");
    return !out.is_null();
  }, limit);
  return out;
}

// The exact error text a refused command gets, built the same way for every name so that
// comparisons are exact.
std::string refusal(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

// Served at /panel by the local HTTPS server. Its iframe loads /frame, whose title 'frame' the
// remote-page test waits for.
const char* kRemotePage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Panel</title></head>
<body>remote<iframe src="/frame"></iframe></body></html>)HTML";

}  // namespace

// Opens the about window through the tray's "about" item, the same path a user takes. It then
// reads the page's text and styling and checks that the host widget has a fixed size.
TEST(AboutWindow, ShowsTheVersionAndIsNotResizable) {
  g_app->state<platform::Tray>()->activate("about");
  auto about = wait_window(shell::kAboutLabel);
  ASSERT_TRUE(about);
  ASSERT_TRUE(loaded_containing(about, "about.html"));
  auto page = eval_json(about, R"JS(({
    version: document.getElementById('version').textContent,
    rows: [...document.querySelectorAll('dl .row')].map(r => r.children[0].textContent + '=' + r.children[1].textContent),
    title: document.title, lang: document.documentElement.lang,
    logo: document.querySelector('.logo').textContent,
    logoHidden: document.querySelector('.logo').getAttribute('aria-hidden'),
    eyebrow: document.querySelector('.eyebrow').textContent,
    heading: document.querySelector('h1').textContent,
    note: document.querySelector('.note').textContent,
    bg: getComputedStyle(document.body).backgroundImage,
    cardRadius: getComputedStyle(document.querySelector('.card')).borderTopLeftRadius
  }))JS");
  ASSERT_TRUE(page.is_object()) << page.dump();
  EXPECT_EQ(page["version"], "2.0.7");
  // Each dl row is read as label=value, in document order.
  EXPECT_EQ(page["rows"], json({"Wersja=2.0.7", "Platforma=Windows x64", "Kanał=Stable", "Aktualizacje=Podpisane cyfrowo"}));
  EXPECT_EQ(page["title"], "O aplikacji");
  EXPECT_EQ(page["lang"], "pl");
  EXPECT_EQ(page["logo"], "VC");
  EXPECT_EQ(page["logoHidden"], "true");
  EXPECT_EQ(page["eyebrow"], "APLIKACJA DESKTOPOWA");
  EXPECT_EQ(page["heading"], "VEXO Control Desktop");
  EXPECT_EQ(page["note"], "Zmiany panelu internetowego pojawiają się automatycznie. Kod natywny aplikacji jest "
                          "dostarczany przez podpisany system aktualizacji.");
  EXPECT_NE(page["bg"].get<std::string>().find("radial-gradient"), std::string::npos);
  EXPECT_EQ(page["cardRadius"], "22px");

  // Falls back to the active window, but a top-level widget with the about window's title takes
  // precedence.
  QWidget* host = QApplication::activeWindow();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == "O aplikacji — Vexo Orvel Desktop") host = w;
  ASSERT_TRUE(host);
  EXPECT_EQ(host->size(), QSize(560, 500));
  // Equal minimum and maximum sizes are what a fixed-size Qt window looks like.
  EXPECT_EQ(host->minimumSize(), host->maximumSize()) << "the user cannot resize it";
}

// Builds a second about window from the same spec, without its init script and under another
// label. The version element then keeps the page's own placeholder.
TEST(AboutWindow, WithoutItsInitScriptShowsADash) {
  platform::WindowSpec spec = shell::about_window_spec();
  spec.label = "about-bare";
  spec.init_script.clear();
  // build_window returns a result wrapper; *bare is the window pointer, used below and closed at
  // the end.
  auto bare = platform::build_window(*g_app, spec);
  ASSERT_TRUE(bare);
  ASSERT_TRUE(loaded_containing(*bare, "about.html"));
  EXPECT_EQ(eval_json(*bare, "document.getElementById('version').textContent"), "—");
  (void)(*bare)->close();
}

TEST(AboutWindow, TwoQuickRequestsBuildOneWindowAndLogTheOtherBuild) {
  // Closes any about window left by earlier tests, so both open calls below start with no window
  // present.
  if (auto about = g_app->get_window(shell::kAboutLabel)) {
    ASSERT_TRUE(about->close());
    ASSERT_TRUE(pump_until([] { return !g_app->get_window(shell::kAboutLabel); }));
  }
  const std::string line = "[ERROR] Nie udało się otworzyć okna informacji: ";
  // The count is taken first, so only failures caused by this test are counted.
  size_t before = vexo::testing::count_of(vexo::testing::slurp(*log_dir() / kLogFileName), line);
  shell::open_about_window(*g_app);
  shell::open_about_window(*g_app);  // finds no window yet: a second build starts and fails
  // Exactly one more log line is expected: the first build survives, and the second build's
  // failure is logged once.
  EXPECT_TRUE(pump_until([&] {
    return vexo::testing::count_of(vexo::testing::slurp(*log_dir() / kLogFileName), line) == before + 1;
  }));
  auto about = g_app->get_window(shell::kAboutLabel);
  ASSERT_TRUE(about);
  EXPECT_TRUE(loaded_containing(about, "about.html"));
}

// Opens the OBS window through the tray's "obs_studio" item.
TEST(ObsWindow, OpensOnTheObsPageResizableDownToItsMinimum) {
  g_app->state<platform::Tray>()->activate("obs_studio");
  auto obs = wait_window(shell::kObsLabel);
  ASSERT_TRUE(obs);
  ASSERT_TRUE(loaded_containing(obs, "obs.html"));
  // Inner size is the content area of the spec, 1180 by 820.
  auto size = obs->inner_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1180);
  EXPECT_EQ(size->height, 820);
  QWidget* host = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == "OBS Studio — VEXO Control Desktop") host = w;
  ASSERT_TRUE(host);
  EXPECT_EQ(host->minimumSize(), QSize(960, 680));
  EXPECT_GT(host->maximumSize().width(), 1180);
  // Qt clamps a resize below the minimum, so 700x500 becomes 960x680. A size larger than the
  // initial one is kept, which shows the window can grow.
  host->resize(700, 500);
  EXPECT_EQ(host->size(), QSize(960, 680));
  host->resize(1300, 900);
  EXPECT_EQ(host->size(), QSize(1300, 900));

  // Asked for again, the same window is brought forward, not built anew.
  shell::open_obs_window(*g_app);
  // Gives a wrongly started second build time to replace the window before the pointers are
  // compared.
  settle(std::chrono::milliseconds(200));
  EXPECT_EQ(g_app->get_window(shell::kObsLabel), obs);
}

TEST(ObsWindow, ClosingAndReopeningLoadsThePageAfresh) {
  shell::open_obs_window(*g_app);
  auto obs = wait_window(shell::kObsLabel);
  ASSERT_TRUE(obs && loaded_containing(obs, "obs.html"));
  // Puts a marker on the old document. A fresh load in the reopened window must not see it.
  ASSERT_EQ(eval_json(obs, "(window.__marker = 'old', window.__marker)"), "old");
  ASSERT_TRUE(obs->close());
  ASSERT_TRUE(pump_until([] { return !g_app->get_window(shell::kObsLabel); }));

  shell::open_obs_window(*g_app);
  auto again = wait_window(shell::kObsLabel);
  ASSERT_TRUE(again);
  // A different WindowPtr shows that a new window was built, not the closed one reused.
  EXPECT_NE(again, obs);
  ASSERT_TRUE(loaded_containing(again, "obs.html"));
  EXPECT_EQ(eval_json(again, "[location.pathname, window.__marker === undefined]"), json({"/obs.html", true}));
}

// Only the OBS window on its own local page may call commands. This covers calls admitted to the
// dispatcher, calls the core answers itself, argument errors and refusals.
TEST(PageCommands, ObsPageReachesItsCommandsAndTheCoreQueries) {
  shell::open_obs_window(*g_app);
  auto obs = wait_window(shell::kObsLabel);
  ASSERT_TRUE(obs && loaded_containing(obs, "obs.html"));
  size_t before = dispatched_count();

  // Admitted and handed to the dispatcher, whose task answers (its own result or error).
  auto settings = call(obs, "obs_get_settings");
  // Either answer counts. What matters is that the call was admitted, not what the OBS task
  // returned.
  ASSERT_TRUE(settings.is_object() && (settings.contains("ok") || settings.contains("error"))) << settings.dump();
  EXPECT_NE(settings, json({{"error", refusal("obs_get_settings")}}));
  EXPECT_EQ(dispatched_count(), before + 1);

  EXPECT_EQ(call(obs, "plugin:app|name"), json({{"ok", "Vexo Orvel"}}));
  EXPECT_EQ(call(obs, "plugin:app|version"), json({{"ok", "2.0.7"}}));
  EXPECT_EQ(call(obs, "plugin:window|title"), json({{"ok", "OBS Studio — VEXO Control Desktop"}}));
  EXPECT_EQ(call(obs, "plugin:window|is_resizable"), json({{"ok", true}}));
  // Opens the about window so that a title lookup by label has a second window to find.
  shell::open_about_window(*g_app);
  ASSERT_TRUE(wait_window(shell::kAboutLabel));
  EXPECT_EQ(call(obs, "plugin:window|title", {{"label", "about"}}), json({{"ok", "O aplikacji — Vexo Orvel Desktop"}}));
  // Argument checks: an unknown label, a label of the wrong type and, below, a missing key each
  // come back as an error with exact text.
  EXPECT_EQ(call(obs, "plugin:window|title", {{"label", "nope"}}), json({{"error", "window not found"}}));
  EXPECT_EQ(call(obs, "plugin:window|title", {{"label", 5}}),
            json({{"error", "invalid args `label` for command `plugin:window|title`: invalid type: integer `5`, "
                            "expected a string"}}));
  // Both sizes match the OBS window's 1180x820 spec.
  EXPECT_EQ(call(obs, "plugin:window|inner_size")["ok"], json({{"width", 1180}, {"height", 820}}));
  EXPECT_EQ(call(obs, "plugin:webview|webview_size")["ok"], json({{"width", 1180}, {"height", 820}}));
  EXPECT_EQ(call(obs, "plugin:window|is_always_on_top"), json({{"ok", false}}));
  // The list only has to contain the obs and main labels; windows from earlier tests may also be
  // open.
  auto windows = call(obs, "plugin:window|get_all_windows")["ok"];
  EXPECT_TRUE(std::find(windows.begin(), windows.end(), "obs") != windows.end()) << windows.dump();
  EXPECT_TRUE(std::find(windows.begin(), windows.end(), "main") != windows.end()) << windows.dump();
  auto monitor = call(obs, "plugin:window|primary_monitor")["ok"];
  // Compared with the primary screen's size as Qt reports it on the X server.
  QSize screen = QGuiApplication::primaryScreen()->size();
  EXPECT_EQ(monitor["size"], json({{"width", screen.width()}, {"height", screen.height()}})) << monitor.dump();
  // The point (10, 10) lies on the primary monitor, so the same object comes back.
  EXPECT_EQ(call(obs, "plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}})["ok"], monitor);
  EXPECT_EQ(call(obs, "plugin:window|monitor_from_point", {{"x", 10}}),
            json({{"error", "command plugin:window|monitor_from_point missing required key y"}}));
  // In the table but without a handler in this layer.
  EXPECT_EQ(call(obs, "plugin:event|emit"), json({{"error", "Command plugin:event|emit not found"}}));

  // Refused: names the table does not hold, however close to a real one.
  for (std::string name : {"obs_missing", "OBS_GET_SETTINGS", "obs_get_settings_x", "plugin:window|set_title",
                           "plugin:updater|check", "plugin:opener|open_url", "plugin:process|restart",
                           "plugin:autostart|enable"})
    EXPECT_EQ(call(obs, name), json({{"error", refusal(name)}})) << name;
  EXPECT_EQ(dispatched_count(), before + 1) << "a refused call never reaches the dispatcher";

  // The channel itself lives in a world the page cannot reach.
  EXPECT_EQ(eval_sync(obs, "typeof qt").value_or(""), "\"undefined\"");

  // The component calls the page scripts offer are refused the same way.
  auto via_api = eval_sync(obs, "typeof __VEXO_APP__.updater.check + typeof __VEXO_APP__.opener.openUrl");
  // Only checks that both functions exist on the page API.
  EXPECT_EQ(via_api.value_or(""), "\"functionfunction\"");
}

// Main, about, and a second window on the OBS page under another label all get every command
// refused. Being allowed therefore depends on the window, not only on the page it shows.
TEST(PageCommands, EveryOtherWindowIsRefusedAndNothingRuns) {
  shell::open_about_window(*g_app);
  auto about = wait_window(shell::kAboutLabel);
  ASSERT_TRUE(about && loaded_containing(about, "about.html"));
  auto main = g_app->get_window(shell::kMainLabel);
  ASSERT_TRUE(main);
  ASSERT_TRUE(loaded_containing(main, "index.html"));
  platform::WindowSpec spec = shell::obs_window_spec();
  // Same page and init script as the OBS window; only the label differs.
  spec.label = "obs-2";
  auto obs2 = platform::build_window(*g_app, spec);
  ASSERT_TRUE(obs2 && loaded_containing(*obs2, "obs.html"));

  size_t before = dispatched_count();
  for (const auto& w : {main, about, *obs2}) {
    for (std::string name : {"obs_get_settings", "obs_toggle_stream", "plugin:window|title", "plugin:app|version"})
      EXPECT_EQ(call(w, name), json({{"error", refusal(name)}})) << w->label() << " " << name;
  }
  // Twelve refused calls, and none reached the dispatcher.
  EXPECT_EQ(dispatched_count(), before);
  (void)(*obs2)->close();
}

TEST(PageCommands, RemotePagesAreRefusedInTheMainAndTheObsWindow) {
  auto main = g_app->get_window(shell::kMainLabel);
  // HttpsPanel::url gives the panel's real address, which the engine flags set in main resolve to
  // the local server.
  ASSERT_TRUE(main->navigate(*Url::parse(HttpsPanel::url("/panel"))));
  ASSERT_TRUE(loaded_containing(main, "/panel"));
  shell::open_obs_window(*g_app);
  auto obs = wait_window(shell::kObsLabel);
  ASSERT_TRUE(obs && loaded_containing(obs, "obs.html"));
  ASSERT_TRUE(obs->navigate(*Url::parse(HttpsPanel::url("/panel"))));
  ASSERT_TRUE(loaded_containing(obs, "/panel"));

  size_t before = dispatched_count();
  // Both windows now hold a remote document, so even the OBS window is refused.
  for (const auto& w : {main, obs})
    for (std::string name : {"obs_get_settings", "obs_set_scene", "plugin:window|title"})
      EXPECT_EQ(call(w, name), json({{"error", refusal(name)}})) << w->label() << " " << name;
  EXPECT_EQ(dispatched_count(), before);
  // A frame of the page gets no page API of its own.
  json frame;
  // Waits until the iframe's document has loaded with the title 'frame', then reads typeof its
  // __VEXO_APP__. The script returns null until then, which keeps pump_until polling.
  pump_until([&] {
    frame = eval_json(obs, "(() => { const f = document.querySelector('iframe');"
                           " return f && f.contentDocument && f.contentDocument.readyState === 'complete' &&"
                           " f.contentDocument.title === 'frame' ? typeof f.contentWindow.__VEXO_APP__ : null; })()");
    return frame.is_string();
  });
  EXPECT_EQ(frame, "undefined");

  // Closed so that later tests open the OBS window afresh on its local page.
  ASSERT_TRUE(obs->close());
  ASSERT_TRUE(pump_until([] { return !g_app->get_window(shell::kObsLabel); }));
}

TEST(PageCommands, AnAnswerNeverReachesTheNextDocument) {
  shell::open_obs_window(*g_app);
  auto obs = wait_window(shell::kObsLabel);
  ASSERT_TRUE(obs && loaded_containing(obs, "obs.html"));
  {
    // Empties the held list so that front() below is a call held after this point.
    std::lock_guard lock(g_mutex);
    g_held.clear();
  }
  // counting_handler holds the snapshot call, so no answer comes within 300 ms and call() returns
  // null.
  EXPECT_TRUE(call(obs, "obs_get_snapshot", json::object(), std::chrono::milliseconds(300)).is_null());
  // Confirms that the call did reach the handler and is waiting there.
  ASSERT_TRUE(pump_until([] {
    std::lock_guard lock(g_mutex);
    return !g_held.empty();
  }));

  // The page moves on to another local document, which listens for any answer at all. (Not the
  // OBS page again: its own first call would be answered there, rightly.)
  ASSERT_TRUE(obs->navigate(*Url::parse("vexo://localhost/about.html?next")));
  // The "?next" query makes the address distinct, so loaded_containing waits for this load and not
  // the previous one.
  ASSERT_TRUE(loaded_containing(obs, "?next"));
  // Any answer event delivered to the new document is pushed onto __stray.
  ASSERT_TRUE(eval_sync(obs, "window.__stray = []; document.addEventListener('__vexo_command_answer',"
                             " e => __stray.push(e.detail)); true"));
  {
    std::lock_guard lock(g_mutex);
    // Resolves the old document's call only after that document has been replaced.
    g_held.front().resolve({{"scenes", json::array()}});
  }
  // Gives a misdirected answer time to arrive before __stray is checked.
  settle(std::chrono::milliseconds(700));
  EXPECT_EQ(eval_json(obs, "__stray"), json::array());

  // The new document's own calls are answered normally.
  EXPECT_EQ(call(obs, "plugin:app|name"), json({{"ok", "Vexo Orvel"}}));
  // Closed so that the next test starts from a freshly built OBS window.
  ASSERT_TRUE(obs->close());
  ASSERT_TRUE(pump_until([] { return !g_app->get_window(shell::kObsLabel); }));
}

TEST(PageCommands, LinkClicksThatAskForANewWindowGoNowhere) {
  shell::open_obs_window(*g_app);
  auto obs = wait_window(shell::kObsLabel);
  ASSERT_TRUE(obs && loaded_containing(obs, "obs.html"));
  settle(std::chrono::milliseconds(500));  // the page's own first call
  // Baseline taken after the page's start-up call, so the clicks below must add nothing.
  size_t before = dispatched_count();
  // Each case: link target and address, then the click's modifier keys; whether the click is
  // cancelled. A later listener records the outcome and keeps the page where it is.
  auto outcomes = eval_json(obs, R"JS((() => {
    const cases = [
      ['_blank', 'https://example.test/a', {}, true],
      ['_blank', 'mailto:someone@example.test', {}, true],
      ['', 'https://example.test/a', {ctrlKey: true}, true],
      ['', 'tel:123', {shiftKey: true}, true],
      ['_blank', 'https://example.test/a', {metaKey: true}, false],
      ['_blank', 'https://example.test/a', {altKey: true}, false],
      ['_blank', 'https://example.test/a', {button: 1}, false],
      ['', 'https://example.test/a', {}, false],
      ['_blank', 'vexo://localhost/about.html', {}, false],
    ];
    let seen = null;
    window.addEventListener('click', (e) => { seen = e.defaultPrevented; e.preventDefault(); });
    return cases.map(([target, href, keys, expected]) => {
      const a = document.createElement('a');
      a.href = href;
      a.target = target;
      a.textContent = 'x';
      document.body.appendChild(a);
      a.dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, button: 0}, keys)));
      a.remove();
      return seen === expected;
    });
  })())JS");
  // All nine cases match.
  EXPECT_EQ(outcomes, json({true, true, true, true, true, true, true, true, true}));
  // Link clicks trigger no command dispatch.
  EXPECT_EQ(dispatched_count(), before);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without an X server the web views cannot exist. Exiting 0 lets the run succeed with no tests
  // run.
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no DISPLAY: the web-view tests need an X server (scripts/test.sh starts Xvfb)\n");
    return 0;
  }
  // Logs go to a directory under the isolated home; the about-window test counts lines in that log
  // file.
  auto home = vexo::testing::isolate_home("windows-gui");
  set_log_dir(home / "logs");
  std::filesystem::create_directories(home / "logs");
  // Lives on main's stack for the whole run; _Exit below never returns to destroy it.
  HttpsPanel panel;
  panel.route("/panel", [](const PanelRequest&) {
    auto r = PanelResponse::with_status(200, kRemotePage);
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    return r;
  });
  panel.route("/frame", [](const PanelRequest&) {
    auto r = PanelResponse::with_status(200, "<!doctype html><title>frame</title>frame");
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    return r;
  });
  // Map the panel's host to the local server and accept its certificate by SPKI hash. They are set
  // before the Builder creates the engine.
  std::string flags = "--host-resolver-rules=\"" + panel.host_resolver_rules() +
                      "\" --ignore-certificate-errors-spki-list=" + panel.spki_hash();
  vexo::testing::set_engine_flags(flags);

  platform::Builder builder(argc, argv);
  // Every page command from every window goes through counting_handler.
  builder.invoke_handler(counting_handler);
  auto app = builder.build(shell::application_config());
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
    return 1;
  }
  g_app = *app;
  auto built = shell::create_main_window(*g_app);
  // The tray is built only if the main window was; either failure ends the run with status 1.
  if (built) built = shell::build_tray(*g_app);
  if (!built) {
    std::fprintf(stderr, "cannot build the main window or the tray: %s\n", built.error().c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // _Exit skips static destructors and atexit handlers, so the global App and its web views are
  // never torn down. Output is flushed first so nothing is lost.
  std::_Exit(rc);
}
