// The program's main window in a real web view under Xvfb: the status page, its states,
// closing to the tray, the second-launch hand-over, and the page policy.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/log.hpp"
#include "text_files.hpp"
#include "platform/application.hpp"
#include "platform/single_instance.hpp"
#include "platform/window_builder.hpp"
#include "shell/app.hpp"
#include "shell/diagnostics.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_state.hpp"
#include "support/gui.hpp"

using namespace vexo;
using vexo::testing::count_of;
using vexo::testing::eval_sync;
using vexo::testing::pump_until;

namespace {

std::optional<platform::App> g_app;
std::filesystem::path g_home;

std::string log_text() {
  auto dir = log_dir();
  return dir ? vexo::testing::slurp(*dir / kLogFileName) : std::string();
}

platform::WindowPtr main_window() { return g_app->get_window(shell::kMainLabel); }

// The status card as the page shows it, once its script has run for the current address.
nlohmann::json read_card() {
  static const char* kScript = R"JS((() => {
    const $ = (id) => document.getElementById(id);
    if (document.readyState !== 'complete' || !$('status-card')) return null;
    return {
      href: location.href,
      state: $('status-card').getAttribute('data-state'),
      label: $('status-label').textContent,
      title: $('status-title').textContent,
      icon: $('status-icon').textContent,
      detail: $('status-detail').textContent,
      actionsHidden: $('offline-actions').hidden,
      version: $('app-version').textContent,
      applied: typeof window.__desktopSetState === 'function'
    };
  })())JS";
  auto json = eval_sync(main_window(), kScript);
  if (!json || json->empty() || *json == "null") return nullptr;
  return nlohmann::json::parse(*json, nullptr, false);
}

// Waits until the page at an address whose query contains `marker` has run its script.
nlohmann::json card_when(const std::string& marker) {
  nlohmann::json card;
  pump_until([&] {
    card = read_card();
    return card.is_object() && card["applied"] == true &&
           card["href"].get<std::string>().find(marker) != std::string::npos;
  });
  return card;
}

}  // namespace

TEST(StatusPage, OpensInTheConnectingStateWithVersion) {
  auto window = main_window();
  ASSERT_TRUE(window);
  auto card = card_when("state=connecting");
  ASSERT_TRUE(card.is_object()) << "the status page did not load";
  EXPECT_EQ(card["state"], "connecting");
  EXPECT_EQ(card["label"], "ŁĄCZENIE Z SERWEREM");
  EXPECT_EQ(card["title"], "Uruchamianie panelu VEXO");
  EXPECT_EQ(card["icon"], "↗");
  EXPECT_EQ(card["detail"], "Łączenie z bezpiecznym panelem VEXO…");
  EXPECT_EQ(card["actionsHidden"], true);
  EXPECT_EQ(card["version"], "2.0.7");

  auto size = window->inner_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1440);
  EXPECT_EQ(size->height, 920);
  auto base = shell::local_page_base();
  ASSERT_TRUE(base);
  EXPECT_TRUE(shell::is_local_page_url(*base));
}

TEST(StatusPage, StatesFromTheProgramAndFromTheAddress) {
  // Offline with a Polish detail: the detail arrives unchanged through the form encoding.
  shell::show_local_page(*g_app, shell::kStateOffline, shell::kDetailProbeFailed);
  auto card = card_when("state=offline");
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["state"], "offline");
  EXPECT_EQ(card["label"], "BRAK POŁĄCZENIA");
  EXPECT_EQ(card["title"], "Panel jest chwilowo niedostępny");
  EXPECT_EQ(card["icon"], "!");
  EXPECT_EQ(card["detail"], "Nie udało się połączyć z serwerem. Sprawdź internet lub spróbuj ponownie.");
  EXPECT_EQ(card["actionsHidden"], false);

  // Markup in a detail stays text.
  shell::show_local_page(*g_app, "offline", "<b>zażółć</b> & gęślą jaźń");
  card = card_when("za%C5%BC");
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["detail"], "<b>zażółć</b> & gęślą jaźń");

  // An unknown state word shows the connecting row and the default detail.
  shell::show_local_page(*g_app, "bogus", "");
  card = card_when("state=bogus");
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["state"], "connecting");
  EXPECT_EQ(card["label"], "ŁĄCZENIE Z SERWEREM");
  EXPECT_EQ(card["detail"], "Sprawdzamy bezpieczne połączenie z serwerem.");

  // Without a query: connecting, default detail, no version.
  auto base = shell::local_page_base();
  ASSERT_TRUE(base);
  ASSERT_TRUE(main_window()->navigate(base->with_query(std::nullopt)));
  pump_until([&] {
    card = read_card();
    return card.is_object() && card["applied"] == true && card["href"].get<std::string>().find('?') == std::string::npos;
  });
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["label"], "ŁĄCZENIE Z SERWEREM");
  EXPECT_EQ(card["detail"], "Sprawdzamy bezpieczne połączenie z serwerem.");
  EXPECT_EQ(card["version"], "—");
}

TEST(StatusPage, PolicyLetsThePageScriptRunButNoInlineScript) {
  shell::show_local_page(*g_app, "connecting", "policy");
  ASSERT_TRUE(card_when("detail=policy").is_object());
  // The page's own script ran (above); a script element with inline text must not.
  auto result = eval_sync(main_window(), R"JS((() => {
    window.__inlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    const meta = document.head.firstElementChild;
    return { ran: window.__inlineRan,
             metaFirst: meta && meta.getAttribute('http-equiv') === 'Content-Security-Policy',
             policy: meta ? meta.getAttribute('content') : '' };
  })())JS");
  ASSERT_TRUE(result);
  auto json = nlohmann::json::parse(*result);
  EXPECT_EQ(json["ran"], false);
  EXPECT_EQ(json["metaFirst"], true);
  EXPECT_NE(json["policy"].get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos);
}

// A window shows its page's background colour from its first frame, before any page paints
// (a blank page paints nothing of its own), instead of the web view's white.
TEST(Window, ShowsItsPageBackgroundBeforeThePagePaints) {
  platform::WindowSpec spec;
  spec.label = "background-test";
  spec.external_url = *Url::parse("about:blank");
  spec.title = "background-test";
  spec.inner_size = platform::LogicalSize{240, 160};
  spec.position = platform::LogicalPosition{0, 0};  // clear of the main window
  spec.background = platform::RgbColor{0x20, 0x60, 0xa0};
  auto window = platform::build_window(*g_app, std::move(spec));
  ASSERT_TRUE(window) << window.error();
  QWidget* host = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == QLatin1String("background-test")) host = w;
  ASSERT_TRUE(host);
  QRgb seen = 0;
  const bool shown = pump_until([&] {
    if (!host->windowHandle() || !host->windowHandle()->isExposed()) return false;
    const QPoint centre = host->mapToGlobal(QPoint(host->width() / 2, host->height() / 2));
    QImage img = QGuiApplication::primaryScreen()->grabWindow(0, centre.x(), centre.y(), 1, 1).toImage();
    if (img.isNull()) return false;
    seen = img.pixel(0, 0);
    return seen == qRgb(0x20, 0x60, 0xa0);
  }, std::chrono::seconds(10));
  EXPECT_TRUE(shown) << "the window showed #" << std::hex << (seen & 0xffffff);
  (*window)->close();
}

TEST(MainWindow, CloseHidesToTrayEachTime) {
  auto window = main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->show());
  pump_until([&] { return window->is_visible(); });
  size_t before = count_of(log_text(), "[INFO] Okno ukryto w zasobniku");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(window->close());
    ASSERT_TRUE(pump_until([&] { return !window->is_visible(); }));
    ASSERT_TRUE(window->show());
    pump_until([&] { return window->is_visible(); });
  }
  EXPECT_EQ(main_window(), window) << "the window must survive a close";
  EXPECT_EQ(count_of(log_text(), "[INFO] Okno ukryto w zasobniku"), before + 2);
}

TEST(MainWindow, SecondLaunchShowsTheHiddenWindowAndLogsOnce) {
  auto window = main_window();
  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(pump_until([&] { return !window->is_visible(); }));
  size_t before = count_of(log_text(), "Przechwycono próbę uruchomienia drugiej instancji");

  // A second launch from another thread, as another process would: it hands over and ends.
  std::string name = platform::SingleInstance::endpoint_name("pl.orvelgreymantle.vexocontrol");
  std::atomic<int> handed{-1};
  std::thread second([&] { handed = platform::SingleInstance::hand_over(name, {"x", "--flag"}, "/") ? 1 : 0; });
  ASSERT_TRUE(pump_until([&] { return handed.load() >= 0 && window->is_visible(); }));
  second.join();
  EXPECT_EQ(handed.load(), 1);
  EXPECT_EQ(count_of(log_text(), "Przechwycono próbę uruchomienia drugiej instancji"), before + 1);
}

int main(int argc, char** argv) {
  g_home = vexo::testing::isolate_home("shell-gui");
  vexo::testing::set_engine_flags();
  ::testing::InitGoogleTest(&argc, argv);
  platform::Builder builder(argc, argv);
  builder.single_instance(shell::on_second_instance).on_window_event(shell::on_window_event);
  auto app = builder.build(shell::application_config());
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
    return 1;
  }
  g_app = *app;
  // Setup's own steps without its connection checks, whose outcome would switch the page under
  // the tests (the program tests run the whole setup).
  auto logs = shell::write_diagnostics(*g_app);
  auto window = logs ? shell::create_main_window(*g_app) : logs;
  if (!window) {
    std::fprintf(stderr, "setup failed: %s\n", window.error().c_str());
    return 1;
  }
  shell::show_local_page(*g_app, shell::kStateConnecting, shell::kDetailConnecting);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
