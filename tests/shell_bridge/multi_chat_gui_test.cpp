// The multi-chat window and its overlay as a user meets them: opened through the bridge and the
// tray on pages of a local HTTPS panel, moved and resized with real X events, clicked with a
// real pointer. Runs on an X server of its own with a compositing manager, so that clicks and
// screen pixels belong to this test alone and transparency is drawn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "platform/application.hpp"
#include "platform/tray.hpp"
#include "shell/app.hpp"
#include "shell/main_window.hpp"
#include "shell/multi_chat.hpp"
#include "shell/tray.hpp"
#include "support/gui.hpp"
#include "support/https_panel.hpp"
#include "support/require_service.hpp"

extern char** environ;

using namespace vexo;
using vexo::testing::HttpsPanel;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;
using vexo::testing::pump_until;
using json = nlohmann::json;

namespace {

std::optional<platform::App> g_app;
bool g_composited = false;

const std::string kBridge = "https://desktop-bridge.vexo.invalid";
const std::string kChatFallback = "https://panel.vexo.test/login/multi-chat";
const std::string kOverlayFallback = "https://panel.vexo.test/login/multi-chat/overlay";

// A chat page: transparent except for a green box in its top-left corner; counts the presses
// and motions it gets.
const char* kChatPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>chat</title></head>
<body style="margin:0;background:transparent">
<div id="box" style="width:120px;height:120px;background:rgb(0,200,0)"></div>
<p style="font:bold 22px sans-serif;color:#fff;text-shadow:0 0 3px #000;margin:10px">widz: cześć!<br>moderator: witamy</p>
<script>
  window.clicks = 0;
  window.moves = 0;
  addEventListener("mousedown", () => { window.clicks += 1; });
  addEventListener("mousemove", () => { window.moves += 1; });
</script>
</body></html>)HTML";

// ---- processes of this test ---------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& command, posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

bool run(const std::vector<std::string>& command) {
  pid_t pid = spawn(command);
  if (pid == 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have(const char* program) {
  return run({"sh", "-c", std::string("command -v ") + program + " >/dev/null"});
}

// Xvfb on a free display number (it picks one and tells us), then a compositing manager on it.
struct PrivateDisplay {
  pid_t xvfb = 0, compositor = 0;

  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten",
                  "tcp"},
                 &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c;
    while (xvfb && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    if (have("xcompmgr")) {
      // It reports every window that vanishes under it; none of that matters here.
      posix_spawn_file_actions_t quiet;
      posix_spawn_file_actions_init(&quiet);
      posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
      compositor = spawn({"xcompmgr"}, &quiet);
      posix_spawn_file_actions_destroy(&quiet);
    }
    return true;
  }
  ~PrivateDisplay() {
    for (pid_t pid : {compositor, xvfb}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// ---- windows ----------------------------------------------------------------------------------

platform::WindowPtr window(std::string_view label) { return g_app->get_window(label); }

QWidget* widget(std::string_view label) {
  if (!window(label)) return nullptr;
  const std::string_view wanted = label == shell::kMultiChatLabel ? shell::kMultiChatTitle : shell::kMultiChatOverlayTitle;
  const QString title = QString::fromUtf8(wanted.data(), static_cast<qsizetype>(wanted.size()));
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == title && w->isVisible()) return w;
  return nullptr;
}

bool has_flag(const char* label, Qt::WindowType flag) {
  QWidget* w = widget(label);
  return w && w->windowFlags().testFlag(flag);
}

std::string page_state(const char* label) {
  auto w = window(label);
  if (!w) return "";
  auto r = vexo::testing::eval_sync(w, "location.href + '|' + document.readyState");
  auto j = json::parse(r.value_or(""), nullptr, false);
  return j.is_string() ? j.get<std::string>() : "";
}

// Waits until the window exists, shows and has finished loading `address`.
::testing::AssertionResult shows(const char* label, const std::string& address) {
  if (pump_until([&] { return widget(label) && page_state(label) == address + "|complete"; }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << label << " does not show " << address << ": "
                                       << vexo::testing::describe(window(label));
}

bool gone(const char* label) {
  return pump_until([&] { return !window(label) && !widget(label); });
}

// A bridge request sent by the window's own navigation, as the bridge script sends it.
bool send(const platform::WindowPtr& from, const std::string& path) {
  return from && from->navigate(*Url::parse(kBridge + path)).has_value();
}

bool showing(const char* label, const std::string& address) {
  return widget(label) && page_state(label) == address + "|complete";
}

// The main window obeys only requests that its own page sends, so they come from the page. Now
// and then the engine drops such a script navigation (see send_from_page in bridge_gui_test.cpp):
// it is sent again, up to five times, and each resend is reported with what the web view did.
::testing::AssertionResult send_from_main(const std::string& path, const std::function<bool()>& done) {
  const auto main = window(shell::kMainLabel);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::fprintf(stderr, "resending %s: %s\n", path.c_str(), vexo::testing::describe(main).c_str());
    const std::string target = json(kBridge + path).dump();
    if (vexo::testing::eval_sync(main, "location.href = " + target + "; 1").value_or("") != "1")
      return ::testing::AssertionFailure() << "the main page ran no script: " << vexo::testing::describe(main);
    if (pump_until(done, std::chrono::seconds(3))) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << path << " had no effect\n  " << vexo::testing::describe(main) << "\n  "
                                       << vexo::testing::describe(window(shell::kMultiChatLabel)) << "\n  "
                                       << vexo::testing::describe(window(shell::kMultiChatOverlayLabel));
}

void settle(int ms = 200) {
  vexo::testing::settle(std::chrono::milliseconds(ms));
}

void close_all() {
  for (const char* label : {shell::kMultiChatLabel, shell::kMultiChatOverlayLabel})
    if (auto w = window(label)) (void)w->close();
  gone(shell::kMultiChatLabel);
  gone(shell::kMultiChatOverlayLabel);
}

std::filesystem::path geometry_path(const shell::GeometryFile& file) {
  return shell::window_geometry_path(*g_app, file);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void tray(const std::string& id) { g_app->state<platform::Tray>()->activate(id); }

std::string xid(const char* label) { return std::to_string(widget(label)->winId()); }

// A plain window that counts the mouse presses and motions it gets; painted red.
class Beneath : public QWidget {
 public:
  Beneath() {
    setWindowTitle("beneath");
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(220, 0, 0));
    setPalette(p);
    setGeometry(0, 0, 1000, 1000);
    setMouseTracking(true);
  }
  int presses = 0, moves = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { presses += 1; }
  void mouseMoveEvent(QMouseEvent*) override { moves += 1; }
};

class MultiChat : public ::testing::Test {
 protected:
  void SetUp() override {
    close_all();
    std::filesystem::remove(geometry_path(shell::kMultiChatGeometry));
    std::filesystem::remove(geometry_path(shell::kOverlayGeometry));
  }
  void TearDown() override { close_all(); }
};

// ---- tests ------------------------------------------------------------------------------------

TEST_F(MultiChat, OpenedByTheBridgeAndTheTray) {
  const std::string chat_page = "https://panel.vexo.test/chat?room=1";
  ASSERT_TRUE(send_from_main("/open-multi-chat?url=" + form_encode(chat_page),
                             [&] { return showing(shell::kMultiChatLabel, chat_page); }));
  QWidget* chat = widget(shell::kMultiChatLabel);
  EXPECT_EQ(chat->size(), QSize(420, 780));
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(chat->pos(), area.center() - QPoint(210, 390)) << "centred without a saved geometry";
  EXPECT_FALSE(chat->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_FALSE(chat->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(vexo::testing::eval_sync(window(shell::kMultiChatLabel), "typeof window.__VEXO_DESKTOP__"), "\"object\"")
      << "the bridge script runs in the window";

  // An open window is navigated, not built again; an address it may not load gives the
  // fall-back page.
  for (std::string bad : {"file:///etc/hostname", "javascript:alert(1)", "/multi-chat"}) {
    ASSERT_TRUE(send_from_main("/open-multi-chat?url=" + form_encode(chat_page + "&again"),
                               [&] { return showing(shell::kMultiChatLabel, chat_page + "&again"); }));
    EXPECT_TRUE(send_from_main("/open-multi-chat?url=" + form_encode(bad),
                               [&] { return showing(shell::kMultiChatLabel, kChatFallback); })) << bad;
    EXPECT_EQ(widget(shell::kMultiChatLabel), chat) << bad;
  }

  tray("multi_chat_overlay");
  ASSERT_TRUE(shows(shell::kMultiChatOverlayLabel, kOverlayFallback));
  QWidget* overlay = widget(shell::kMultiChatOverlayLabel);
  EXPECT_EQ(overlay->size(), QSize(380, 760));
  EXPECT_TRUE(overlay->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(overlay->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(overlay->windowFlags().testFlag(Qt::NoDropShadowWindowHint));
  EXPECT_TRUE(overlay->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_EQ(vexo::testing::eval_sync(window(shell::kMultiChatOverlayLabel), "typeof window.__VEXO_DESKTOP__"),
            "\"object\"");

  // The chat window may open the overlay; the overlay may not open the chat window.
  ASSERT_TRUE(send(window(shell::kMultiChatLabel), "/open-multi-chat-overlay?url=" + form_encode(chat_page)));
  EXPECT_TRUE(shows(shell::kMultiChatOverlayLabel, chat_page));
  ASSERT_TRUE(send(window(shell::kMultiChatOverlayLabel), "/open-multi-chat?url=" + form_encode(chat_page + "&x")));
  settle();
  EXPECT_EQ(page_state(shell::kMultiChatLabel), kChatFallback + "|complete");

  // Two requests before either window exists: one window, and the second build's error line.
  close_all();
  vexo::testing::LogMark mark;
  tray("multi_chat");
  tray("multi_chat");
  ASSERT_TRUE(shows(shell::kMultiChatLabel, kChatFallback));
  EXPECT_TRUE(vexo::testing::wait_for([&] {
    return mark.since().find("[ERROR] Multi Chat window: ") != std::string::npos;
  })) << mark.since();
}

TEST_F(MultiChat, GeometryIsSavedOnMoveAndResizeAndReopened) {
  struct Case {
    const char* label;
    std::string tray_id, close_path;
    const shell::GeometryFile& file;
    QSize minimum;
  };
  const Case cases[] = {
      {shell::kMultiChatLabel, "multi_chat", "/close-multi-chat", shell::kMultiChatGeometry, {360, 420}},
      {shell::kMultiChatOverlayLabel, "multi_chat_overlay", "/close-multi-chat-overlay", shell::kOverlayGeometry,
       {280, 360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto path = geometry_path(c.file);
    tray(c.tray_id);
    ASSERT_TRUE(pump_until([&] { return widget(c.label) != nullptr; }));
    const QSize first = widget(c.label)->size();

    ASSERT_TRUE(run({"xdotool", "windowmove", xid(c.label), "150", "-20"}));
    const std::string moved = "{\"h\":" + std::to_string(first.height()) + ",\"w\":" +
                              std::to_string(first.width()) + ",\"x\":150,\"y\":-20}";
    EXPECT_TRUE(pump_until([&] { return read_text(path) == moved; })) << read_text(path);
    ASSERT_TRUE(run({"xdotool", "windowsize", xid(c.label), "500", "610"}));
    EXPECT_TRUE(pump_until([&] { return read_text(path) == R"({"h":610,"w":500,"x":150,"y":-20})"; }))
        << read_text(path);

    // Closed by the window's own request, reopened where it was.
    ASSERT_TRUE(send(window(c.label), c.close_path));
    ASSERT_TRUE(gone(c.label));
    tray(c.tray_id);
    ASSERT_TRUE(pump_until([&] { return widget(c.label) != nullptr; }));
    EXPECT_TRUE(pump_until([&] { return widget(c.label)->geometry() == QRect(150, -20, 500, 610); }))
        << widget(c.label)->x() << "," << widget(c.label)->y() << " " << widget(c.label)->width() << "x"
        << widget(c.label)->height();

    // A file smaller than the minimum reopens at the minimum.
    ASSERT_TRUE(send(window(c.label), c.close_path));
    ASSERT_TRUE(gone(c.label));
    write_text(path, R"({"h":300,"w":200,"x":0,"y":0})");
    tray(c.tray_id);
    ASSERT_TRUE(pump_until([&] { return widget(c.label) != nullptr; }));
    EXPECT_TRUE(pump_until([&] { return widget(c.label)->geometry() == QRect(QPoint(0, 0), c.minimum); }))
        << widget(c.label)->width() << "x" << widget(c.label)->height();

    // A member that is not a number: default size, centred.
    ASSERT_TRUE(send(window(c.label), c.close_path));
    ASSERT_TRUE(gone(c.label));
    write_text(path, R"({"h":610,"w":500,"x":"10","y":0})");
    tray(c.tray_id);
    ASSERT_TRUE(pump_until([&] { return widget(c.label) != nullptr; }));
    QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(widget(c.label)->size(), first);
    EXPECT_EQ(widget(c.label)->pos(), area.center() - QPoint(first.width() / 2, first.height() / 2));
    (void)window(c.label)->close();
    ASSERT_TRUE(gone(c.label));
  }
}

TEST_F(MultiChat, PreferencesAndCloseActions) {
  // Overlay preferences without an overlay do nothing.
  shell::apply_overlay_prefs(*g_app, *Url::parse(kBridge + "/multi-chat-overlay-prefs?clickThrough=1&alwaysOnTop=0"));
  settle(100);
  EXPECT_FALSE(window(shell::kMultiChatOverlayLabel));

  tray("multi_chat");
  ASSERT_TRUE(shows(shell::kMultiChatLabel, kChatFallback));
  auto chat = window(shell::kMultiChatLabel);
  ASSERT_TRUE(send(chat, "/multi-chat-prefs?alwaysOnTop=0&alwaysOnTop=1"));
  EXPECT_TRUE(pump_until([] { return has_flag(shell::kMultiChatLabel, Qt::WindowStaysOnTopHint); }));
  ASSERT_TRUE(send(chat, "/multi-chat-prefs?alwaysOnTop=yes"));
  EXPECT_TRUE(pump_until([] {
    return widget(shell::kMultiChatLabel) && !has_flag(shell::kMultiChatLabel, Qt::WindowStaysOnTopHint);
  }));

  tray("multi_chat_overlay");
  ASSERT_TRUE(shows(shell::kMultiChatOverlayLabel, kOverlayFallback));
  auto overlay = window(shell::kMultiChatOverlayLabel);
  ASSERT_TRUE(send(overlay, "/multi-chat-overlay-prefs?clickThrough=1"));
  EXPECT_TRUE(pump_until([] { return has_flag(shell::kMultiChatOverlayLabel, Qt::WindowTransparentForInput); }));
  EXPECT_TRUE(has_flag(shell::kMultiChatOverlayLabel, Qt::WindowStaysOnTopHint)) << "left unchanged";
  ASSERT_TRUE(send(overlay, "/multi-chat-overlay-prefs?alwaysOnTop=1&alwaysOnTop=0"));
  EXPECT_TRUE(pump_until([] {
    return widget(shell::kMultiChatOverlayLabel) && !has_flag(shell::kMultiChatOverlayLabel, Qt::WindowStaysOnTopHint);
  }));
  EXPECT_TRUE(has_flag(shell::kMultiChatOverlayLabel, Qt::WindowTransparentForInput)) << "left unchanged";

  // Asking for the overlay again gives it the mouse back and keeps it where it is.
  const QRect before = widget(shell::kMultiChatOverlayLabel)->geometry();
  EXPECT_TRUE(send_from_main("/open-multi-chat-overlay", [] {
    return widget(shell::kMultiChatOverlayLabel) &&
           !has_flag(shell::kMultiChatOverlayLabel, Qt::WindowTransparentForInput);
  }));
  EXPECT_EQ(widget(shell::kMultiChatOverlayLabel)->geometry(), before);

  // The overlay may close the chat window but not change its preferences.
  ASSERT_TRUE(send(overlay, "/multi-chat-prefs?alwaysOnTop=1"));
  settle();
  EXPECT_FALSE(has_flag(shell::kMultiChatLabel, Qt::WindowStaysOnTopHint));
  ASSERT_TRUE(send(overlay, "/close-multi-chat"));
  EXPECT_TRUE(gone(shell::kMultiChatLabel));

  // Closing from the main window turns click-through off first.
  ASSERT_TRUE(send(overlay, "/multi-chat-overlay-prefs?clickThrough=true"));
  ASSERT_TRUE(pump_until([] { return has_flag(shell::kMultiChatOverlayLabel, Qt::WindowTransparentForInput); }));
  EXPECT_TRUE(send_from_main("/close-multi-chat-overlay",
                             [] { return !window(shell::kMultiChatOverlayLabel) && !widget(shell::kMultiChatOverlayLabel); }));
}

TEST_F(MultiChat, ClickThroughOverlayLetsARealClickReachTheWindowBeneath) {
  VEXO_REQUIRE_SERVICE(have("xdotool"), "xdotool is not installed (scripts/packages/base.txt)");
  Beneath beneath;
  beneath.show();
  ASSERT_TRUE(pump_until([&] { return beneath.isVisible(); }));
  write_text(geometry_path(shell::kOverlayGeometry), R"({"h":700,"w":380,"x":300,"y":150})");
  const std::string page = "https://panel.vexo.test/chat";
  ASSERT_TRUE(send_from_main("/open-multi-chat-overlay?url=" + form_encode(page),
                             [&] { return showing(shell::kMultiChatOverlayLabel, page); }));
  auto overlay = window(shell::kMultiChatOverlayLabel);
  settle(300);

  auto page_clicks = [&] {
    auto r = vexo::testing::eval_sync(window(shell::kMultiChatOverlayLabel), "window.clicks");
    return r ? std::atoi(r->c_str()) : -1;
  };
  auto page_moves = [&] {
    auto r = vexo::testing::eval_sync(window(shell::kMultiChatOverlayLabel), "window.moves");
    return r ? std::atoi(r->c_str()) : 0;
  };
  // The pointer moves in, and the motion has arrived, before it presses, as with a hand: the
  // engine drops a press that reaches a freshly shown page before any motion has.
  auto click = [&] {
    for (const char* at : {"490", "500"}) {
      const int before = page_moves() + beneath.moves;
      if (!run({"xdotool", "mousemove", at, at})) return false;
      pump_until([&] { return page_moves() + beneath.moves > before; }, std::chrono::seconds(5));
    }
    return run({"xdotool", "click", "1"});
  };
  // Now and then the engine drops a press on a page just loaded even so: a press that lands in
  // the overlay is tried up to three times. None may reach the window beneath.
  auto page_click = [&](int wanted) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!click()) return false;
      if (pump_until([&] { return page_clicks() >= wanted; }, std::chrono::seconds(3))) break;
    }
    return page_clicks() == wanted;
  };

  EXPECT_TRUE(page_click(1)) << page_clicks();
  EXPECT_EQ(beneath.presses, 0);

  ASSERT_TRUE(send(overlay, "/multi-chat-overlay-prefs?clickThrough=1"));
  ASSERT_TRUE(pump_until([] { return has_flag(shell::kMultiChatOverlayLabel, Qt::WindowTransparentForInput); }));
  settle(300);
  ASSERT_TRUE(click());
  EXPECT_TRUE(pump_until([&] { return beneath.presses == 1; })) << beneath.presses;
  EXPECT_EQ(page_clicks(), 1);

  // Asked for again, the overlay takes the clicks once more (on its page loaded afresh).
  ASSERT_TRUE(send_from_main("/open-multi-chat-overlay?url=" + form_encode(page + "?again"),
                             [&] { return showing(shell::kMultiChatOverlayLabel, page + "?again"); }));
  ASSERT_TRUE(pump_until([] { return !has_flag(shell::kMultiChatOverlayLabel, Qt::WindowTransparentForInput); }));
  settle(300);
  EXPECT_TRUE(page_click(1)) << page_clicks();
  EXPECT_EQ(beneath.presses, 1);
}

TEST_F(MultiChat, OverlayIsTransparentOverAnotherWindow) {
  VEXO_REQUIRE_SERVICE(g_composited, "no compositing manager (xcompmgr) on the test display");
  Beneath beneath;
  beneath.show();
  // Half over the red window, half over the main window.
  write_text(geometry_path(shell::kOverlayGeometry), R"({"h":700,"w":380,"x":800,"y":150})");
  const std::string page = "https://panel.vexo.test/chat";
  ASSERT_TRUE(send_from_main("/open-multi-chat-overlay?url=" + form_encode(page),
                             [&] { return showing(shell::kMultiChatOverlayLabel, page); }));

  // The page's green box is drawn; everywhere else the red window beneath shows through.
  QImage shot;
  auto colour_at = [&](int x, int y) { return QColor(shot.pixel(x, y)); };
  auto transparent = [&] {
    return pump_until([&] {
      shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
      return colour_at(850, 200) == QColor(0, 200, 0) && colour_at(900, 500) == QColor(220, 0, 0);
    });
  };
  EXPECT_TRUE(transparent()) << "box " << colour_at(850, 200).name().toStdString() << ", beside it "
                             << colour_at(900, 500).name().toStdString();
  if (const char* dir = std::getenv("VEXO_SCREENSHOT_DIR")) shot.save(QString(dir) + "/multi-chat-overlay.png");

  // Letting clicks through rebuilds the native window: it must stay transparent.
  ASSERT_TRUE(send(window(shell::kMultiChatOverlayLabel), "/multi-chat-overlay-prefs?clickThrough=1"));
  ASSERT_TRUE(pump_until([] { return has_flag(shell::kMultiChatOverlayLabel, Qt::WindowTransparentForInput); }));
  settle(300);
  EXPECT_TRUE(transparent()) << "box " << colour_at(850, 200).name().toStdString() << ", beside it "
                             << colour_at(900, 500).name().toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  PrivateDisplay display;
  if (!have("Xvfb") || !display.start()) {
    if (!std::getenv("DISPLAY")) {
      std::fprintf(stderr, "no X server: the multi-chat tests need Xvfb (scripts/test.sh installs it)\n");
      return 0;
    }
  }
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  vexo::testing::isolate_home("multi-chat-gui");
  vexo::testing::test_log_file();

  HttpsPanel panel;
  panel.use_for_curl();
  for (const char* path : {"/chat", "/login/multi-chat", "/login/multi-chat/overlay"}) {
    panel.route(path, [](const PanelRequest&) {
      auto r = PanelResponse::with_status(200, kChatPage);
      r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      return r;
    });
  }
  std::string flags = "--host-resolver-rules=\"" + panel.host_resolver_rules() +
                      "\" --ignore-certificate-errors-spki-list=" + panel.spki_hash();
  vexo::testing::set_engine_flags(flags);

  platform::Builder builder(argc, argv);
  builder.on_window_event(shell::on_window_event);
  auto app = builder.build(shell::application_config());
  if (!app) {
    std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
    return 1;
  }
  g_app = *app;
  if (auto r = shell::create_main_window(*g_app); !r) {
    std::fprintf(stderr, "cannot build the main window: %s\n", r.error().c_str());
    return 1;
  }
  if (auto r = shell::build_tray(*g_app); !r) {
    std::fprintf(stderr, "cannot build the tray: %s\n", r.error().c_str());
    return 1;
  }
  g_composited = display.compositor > 0;

  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  display.~PrivateDisplay();
  std::_Exit(rc);
}
