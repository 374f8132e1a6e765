// The framework's own page commands that this layer answers: the application's identity and
// read-only queries of windows, web views and monitors. They run on the event-loop thread
// (where admission runs) and answer at once.
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>
#include <algorithm>

#include "platform/app_core.hpp"
#include "platform/commands.hpp"
#include "platform/qt_app.hpp"
#include "platform/qt_page_commands.hpp"

namespace vexo::platform {
namespace {

using json = nlohmann::json;

// Converts Qt's device-independent size to physical pixels, rounding to nearest. For example, a
// width of 1366 at scale 1.25 gives 1707.5 + 0.5, which truncates to 1708.
json size_of(QSize s, double scale) {
  return {{"width", static_cast<long>(s.width() * scale + 0.5)}, {"height", static_cast<long>(s.height() * scale + 0.5)}};
}
json point_of(QPoint p, double scale) {
  return {{"x", static_cast<long>(p.x() * scale)}, {"y", static_cast<long>(p.y() * scale)}};
}

// A missing screen becomes JSON null, so primary_monitor and monitor_from_point answer null when
// Qt has no screen to give. Both geometry values are scaled by that screen's own pixel ratio.
json monitor_of(const QScreen* screen) {
  if (!screen) return nullptr;
  double scale = screen->devicePixelRatio();
  return {{"name", screen->name().toStdString()},
          {"size", size_of(screen->geometry().size(), scale)},
          {"position", point_of(screen->geometry().topLeft(), scale)},
          {"scaleFactor", scale}};
}

// The window a query is about: the `label` argument when given, else the caller's window.
std::expected<QWidget*, std::string> target_window(const App& app, const CommandInvocation& inv) {
  // A label that is present but not a string is rejected as an argument error before any lookup.
  // An absent or null label falls back to the calling window.
  auto label = inv.optional_string_arg("label");
  if (!label) return std::unexpected(label.error());
  std::string wanted = label->value_or(inv.caller.window_label);
  auto window = app.get_window(wanted);
  QWidget* host = window ? host_widget(*window) : nullptr;
  // The same text is used whether no window has the label or the window has no host widget.
  if (!host) return std::unexpected("window not found");
  return host;
}

// Returns nullopt only for names outside its list. window_command dereferences the result after
// checking kQueries, so this list and kQueries must name the same commands.
std::optional<json> window_query(std::string_view cmd, QWidget* w) {
  double scale = w->devicePixelRatioF();
  Qt::WindowFlags flags = w->windowFlags();
  // A window whose minimum and maximum sizes match counts as fixed, and both is_resizable and
  // is_maximizable report the opposite of this.
  bool fixed = w->minimumSize() == w->maximumSize();
  if (cmd == "title") return w->windowTitle().toStdString();
  if (cmd == "inner_size") return size_of(w->size(), scale);
  if (cmd == "outer_size") return size_of(w->frameGeometry().size(), scale);
  if (cmd == "inner_position") return point_of(w->geometry().topLeft(), scale);
  if (cmd == "outer_position") return point_of(w->frameGeometry().topLeft(), scale);
  if (cmd == "scale_factor") return scale;
  if (cmd == "is_visible") return w->isVisible();
  if (cmd == "is_minimized") return w->isMinimized();
  if (cmd == "is_maximized") return w->isMaximized();
  if (cmd == "is_fullscreen") return w->isFullScreen();
  if (cmd == "is_focused") return w->isActiveWindow();
  if (cmd == "is_enabled") return w->isEnabled();
  if (cmd == "is_resizable") return !fixed;
  if (cmd == "is_maximizable") return !fixed;
  if (cmd == "is_minimizable") return true;
  if (cmd == "is_closable") return true;
  if (cmd == "is_decorated") return !flags.testFlag(Qt::FramelessWindowHint);
  if (cmd == "is_always_on_top") return flags.testFlag(Qt::WindowStaysOnTopHint);
  if (cmd == "current_monitor") return monitor_of(w->screen());
  return std::nullopt;
}

bool window_command(const App& app, std::string_view cmd, CommandInvocation& inv) {
  if (cmd == "get_all_windows") {
    json labels = json::array();
    for (const auto& label : app.core().window_labels()) labels.push_back(label);
    inv.resolve(labels);
    return true;
  }
  if (cmd == "primary_monitor") {
    inv.resolve(monitor_of(QGuiApplication::primaryScreen()));
    return true;
  }
  if (cmd == "available_monitors") {
    json all = json::array();
    for (const QScreen* s : QGuiApplication::screens()) all.push_back(monitor_of(s));
    inv.resolve(all);
    return true;
  }
  if (cmd == "cursor_position") {
    QScreen* screen = QGuiApplication::primaryScreen();
    // The cursor position is scaled by the primary screen's ratio wherever the cursor is.
    inv.resolve(point_of(QCursor::pos(), screen ? screen->devicePixelRatio() : 1.0));
    return true;
  }
  if (cmd == "monitor_from_point") {
    // A point is a pair of screen coordinates as the windowing system counts them.
    auto x = inv.integer_arg<int32_t>("x");
    // y is read only when x succeeded, so when both are bad the error about x is the one reported.
    auto y = x ? inv.integer_arg<int32_t>("y") : std::expected<int32_t, std::string>(std::unexpected(x.error()));
    if (!y) {
      inv.reject(y.error());
      return true;
    }
    inv.resolve(monitor_of(QGuiApplication::screenAt(QPoint(*x, *y))));
    return true;
  }
  static const std::string_view kQueries[] = {
      "title",        "inner_size",   "outer_size",    "inner_position", "outer_position",  "scale_factor",
      "is_visible",   "is_minimized", "is_maximized",  "is_fullscreen",  "is_focused",      "is_enabled",
      "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_decorated",    "is_always_on_top",
      "current_monitor"};
  // An unlisted name returns false, and the dispatcher then answers "Command {} not found".
  if (std::find(std::begin(kQueries), std::end(kQueries), cmd) == std::end(kQueries)) return false;
  auto host = target_window(app, inv);
  if (!host) {
    inv.reject(host.error());
    return true;
  }
  inv.resolve(*window_query(cmd, *host));
  return true;
}

bool webview_command(const App& app, std::string_view cmd, CommandInvocation& inv) {
  if (cmd == "get_all_webviews") {
    json all = json::array();
    // Each window is reported as one web view that carries the window's own label.
    for (const auto& label : app.core().window_labels()) all.push_back({{"label", label}, {"windowLabel", label}});
    inv.resolve(all);
    return true;
  }
  if (cmd != "webview_position" && cmd != "webview_size") return false;
  auto host = target_window(app, inv);
  if (!host) {
    inv.reject(host.error());
    return true;
  }
  // findChild searches recursively and takes the first QWebEngineView it meets.
  auto* view = (*host)->findChild<QWebEngineView*>();
  if (!view) {
    inv.reject("webview not found");
    return true;
  }
  double scale = view->devicePixelRatioF();
  // QWidget::pos is relative to the parent widget, so the position is inside the window, not on
  // the screen.
  inv.resolve(cmd == "webview_size" ? size_of(view->size(), scale) : point_of(view->pos(), scale));
  return true;
}

bool app_command(const App& app, std::string_view cmd, CommandInvocation& inv) {
  // When the core is not a QtAppCore, name and version fall back to the metadata set on
  // QCoreApplication.
  auto* core = dynamic_cast<QtAppCore*>(&app.core());
  if (cmd == "name") {
    inv.resolve(core ? core->config().product_name : QCoreApplication::applicationName().toStdString());
  } else if (cmd == "version") {
    inv.resolve(core ? core->config().version : QCoreApplication::applicationVersion().toStdString());
  } else if (cmd == "identifier") {
    inv.resolve(app.identifier());
  } else if (cmd == "framework_version") {
    inv.resolve(std::string(qVersion()));
  } else if (cmd == "supports_multiple_windows") {
    inv.resolve(true);
  } else if (cmd == "bundle_type") {
    inv.resolve(nullptr);  // how the program was packaged is not known at run time here
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool run_core_command(const App& app, CommandInvocation& invocation) {
  std::string_view name = invocation.name;
  if (!name.starts_with("plugin:")) return false;
  // Seven is the length of "plugin:". For example, "plugin:window|title" gives area "window" and
  // command "title". A name without a bar, or with an unknown area, is not handled and is answered
  // as not found.
  name.remove_prefix(7);
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view area = name.substr(0, bar), cmd = name.substr(bar + 1);
  if (area == "app") return app_command(app, cmd, invocation);
  if (area == "window") return window_command(app, cmd, invocation);
  if (area == "webview") return webview_command(app, cmd, invocation);
  return false;
}

}  // namespace vexo::platform
