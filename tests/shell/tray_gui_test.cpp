// The tray menu acting on a real main window under Xvfb.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/log.hpp"
#include "text_files.hpp"
#include "platform/application.hpp"
#include "platform/tray.hpp"
#include "shell/app.hpp"
#include "shell/diagnostics.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_state.hpp"
#include "shell/tray.hpp"
#include "shell/update_check.hpp"
#include "support/gui.hpp"

using namespace vexo;
using vexo::testing::eval_sync;
using vexo::testing::pump_until;

namespace {

// Every test shares this app, its main window and its tray, so each test starts in whatever state
// the previous one left.
std::optional<platform::App> g_app;

// The whole log is re-read on each call. Tests note its size before acting and then look only at
// what was appended after that point.
std::string log_text() { return vexo::testing::slurp(*log_dir() / kLogFileName); }

platform::WindowPtr main_window() { return g_app->get_window(shell::kMainLabel); }
std::shared_ptr<platform::Tray> tray() { return g_app->state<platform::Tray>(); }

// Returns the page's query string and the status card's data-state joined by a bar. It returns
// empty until the page has fully loaded and has the card.
std::string page_state() {
  auto r = eval_sync(main_window(),
                     "document.readyState === 'complete' && document.getElementById('status-card') ? "
                     "location.search + '|' + document.getElementById('status-card').getAttribute('data-state') : ''");
  if (!r) return "";
  // eval_sync answers in JSON, and parsing without exceptions turns a failed parse into a
  // non-string. So only a JSON string yields text, and anything else gives empty.
  auto json = nlohmann::json::parse(*r, nullptr, false);
  return json.is_string() ? json.get<std::string>() : "";
}

}  // namespace

TEST(Tray, ThirteenRowsInOrder) {
  ASSERT_TRUE(tray());
  std::vector<std::string> ids, labels;
  for (const auto& e : tray()->entries()) {
    ids.push_back(e.id);
    labels.push_back(e.label);
  }
  // The empty ids are separators at positions 6 and 11, and the label indices count them:
  // labels[8] is clear_cache and labels[12] is quit.
  EXPECT_EQ(ids, (std::vector<std::string>{"show", "reload", "obs_studio", "multi_chat", "multi_chat_overlay",
                                           "check_update", "", "logout", "clear_cache", "logs", "about", "",
                                           "quit"}));
  EXPECT_EQ(labels[0], "Otwórz Vexo Orvel Desktop");
  EXPECT_EQ(labels[8], "Wyczyść dane aplikacji");
  EXPECT_EQ(labels[12], "Zakończ");
}

TEST(Tray, MultiChatAddressHasOneSlash) {
  // Surrounding blanks are trimmed, and the base's trailing slashes merge with the path's leading
  // slash, leaving exactly one. Text that is not an address gives no value.
  EXPECT_EQ(shell::tray_multi_chat_url(" https://p.test/login/// ", "/multi-chat")->str(),
            "https://p.test/login/multi-chat");
  EXPECT_FALSE(shell::tray_multi_chat_url("no address", "/multi-chat"));
}

TEST(Tray, CheckUpdateWithoutAConfiguredKeySaysSo) {
  // This build's key is the placeholder: no check starts, the WARN line and the toast say why.
  ASSERT_TRUE(pump_until([] { return !page_state().empty(); }));
  // This log size marks where the lines written by this test begin.
  const size_t before = log_text().size();
  tray()->activate("check_update");
  // Reads the toast's title and message joined by a slash. It gives an empty JSON string while no
  // toast exists, which is what the wait below compares against.
  auto toast = [] {
    auto r = eval_sync(main_window(), "(() => { const t = document.getElementById('__vexoDesktopToast');"
                                      " return t ? t.children[0].textContent + ' / ' + t.children[1].textContent : ''; })()");
    return r ? nlohmann::json::parse(*r, nullptr, false) : nlohmann::json();
  };
  ASSERT_TRUE(pump_until([&] { return toast() != ""; }));
  EXPECT_EQ(toast(), "Aktualizacje niedostępne / Brakuje konfiguracji aktualizatora w tej kompilacji.");
  const std::string added = log_text().substr(before);
  EXPECT_NE(added.find("[WARN] Aktualizator nie ma skonfigurowanego klucza publicznego\n"), std::string::npos) << added;
  // Exactly one new line, the warning, shows that no check began logging.
  EXPECT_EQ(vexo::testing::count_of(added, "\n"), 1u) << added;
  // The update guard was never taken, because no check started.
  EXPECT_FALSE(shell::update_in_progress.load());
}

TEST(Tray, ShowRestoresAMinimisedWindow) {
  auto w = main_window();
  ASSERT_TRUE(w->hide());
  // The result of this wait is not asserted. Only the outcome after the show action is checked.
  pump_until([&] { return !w->is_visible(); });
  tray()->activate("show");
  // show must leave the window both visible and not minimised.
  EXPECT_TRUE(pump_until([&] { return w->is_visible() && !w->is_minimized(); }));
}

TEST(Tray, ReloadWhileOfflineStartsAForcedCheck) {
  // With online false, the next reload counts as a reload while offline. The detail text lets the
  // wait below tell this page apart from the one that follows.
  shell::online = false;
  shell::show_local_page(*g_app, "offline", "przed");
  ASSERT_TRUE(pump_until([&] {
    auto state = page_state();
    return state.find("detail=przed") != std::string::npos && state.ends_with("|offline");
  }));
  tray()->activate("reload");
  // The connecting page is asked for at once; the check then fails (no panel here) and the
  // offline page follows.
  auto asked = main_window()->url();
  // The address is read right after activation, with no events pumped in between, yet it already
  // asks for the connecting state.
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->str().find("state=connecting"), std::string::npos) << asked->str();
  // The wait also requires the connection check to have ended, so the next test does not start
  // with a check still running.
  EXPECT_TRUE(pump_until([&] {
    return page_state().find("state=offline") != std::string::npos && !shell::connection_test_running.load();
  })) << page_state() << " running=" << shell::connection_test_running.load();
  EXPECT_NE(log_text().find("[WARN] Test połączenia nie powiódł się (1)"), std::string::npos);
}

TEST(Tray, LogoutClearsDataResetsStateAndChecksAgain) {
  // A check left running by the previous test could otherwise change online and the failure count
  // after they are set here.
  ASSERT_TRUE(pump_until([] { return !shell::connection_test_running.load(); }));
  auto stored = eval_sync(main_window(), "localStorage.setItem('session', 'x'); localStorage.getItem('session')");
  // eval_sync returns JSON text, so the stored value comes back quoted, and a missing item comes
  // back as null.
  ASSERT_EQ(stored.value_or(""), "\"x\"");
  shell::online = true;
  // Non-zero values are set first, so the reset by logout can be seen. The new check that logout
  // starts can fail once here, because nothing serves the panel, which is why the limit is 1.
  shell::connection_failures = 7;
  tray()->activate("logout");
  std::string log = log_text();
  EXPECT_NE(log.find("[INFO] Wylogowano i wyczyszczono sesję"), std::string::npos);
  EXPECT_FALSE(shell::online.load());
  EXPECT_LE(shell::connection_failures.load(), 1u) << "reset, then at most the new check's failure";
  EXPECT_TRUE(pump_until([&] { return page_state().find("state=offline") != std::string::npos; }));
  EXPECT_EQ(eval_sync(main_window(), "localStorage.getItem('session')").value_or(""), "null");

  // While a check runs, clearing the data starts no second one but still resets the state.
  shell::connection_test_running = true;
  shell::online = true;
  shell::connection_failures = 5;
  // connection_test_running is forced to true, so clear_cache starts no check. That is why the
  // failure count must be exactly zero afterwards.
  tray()->activate("clear_cache");
  EXPECT_NE(log_text().find("[INFO] Wyczyszczono dane aplikacji"), std::string::npos);
  EXPECT_FALSE(shell::online.load());
  EXPECT_EQ(shell::connection_failures.load(), 0u);
  // The flag is cleared so that later code does not see a check that never ran.
  shell::connection_test_running = false;
}

TEST(Tray, QuitEndsTheLoopWithZeroAndTheMainWindowThenCloses) {
  auto w = main_window();
  ASSERT_TRUE(w->hide());
  // Quit is queued with a zero timer so that it runs inside the event loop that exec starts below.
  // Quit must then end that loop with exit code 0.
  QTimer::singleShot(0, [] { tray()->activate("quit"); });
  int rc = QApplication::exec();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(shell::quitting.load());
  EXPECT_NE(log_text().find("[INFO] Zakończenie aplikacji z menu zasobnika"), std::string::npos);
  // The window was hidden beforehand, so this shows that quitting did not show it.
  EXPECT_FALSE(w->is_visible()) << "quitting never shows the window";
  ASSERT_TRUE(w->close());
  // Once quitting is set, closing the window removes it from the app, so looking it up by label
  // eventually finds nothing.
  EXPECT_TRUE(pump_until([] { return !g_app->get_window(shell::kMainLabel); }))
      << "with quitting set a close is no longer turned into hiding";
}

// Builds one real app before any test runs. It uses the shell's window event handler, writes
// diagnostics, and creates the main window and the tray.
int main(int argc, char** argv) {
  vexo::testing::isolate_home("tray-gui");
  vexo::testing::set_engine_flags();
  ::testing::InitGoogleTest(&argc, argv);
  platform::Builder builder(argc, argv);
  builder.on_window_event(shell::on_window_event);
  auto app = builder.build(shell::application_config());
  if (!app) return 1;
  g_app = *app;
  auto logs = shell::write_diagnostics(*g_app);
  // Each step runs only if the one before it succeeded. A failed result is passed on unchanged, so
  // built ends up holding the first error.
  auto window = logs ? shell::create_main_window(*g_app) : logs;
  auto built = window ? shell::build_tray(*g_app) : window;
  if (!built) {
    std::fprintf(stderr, "setup failed: %s\n", built.error().c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  // _Exit neither flushes stdio nor runs any destructor, so the output is flushed here. The app
  // held in g_app is never torn down after the run.
  std::fflush(nullptr);
  std::_Exit(rc);
}
