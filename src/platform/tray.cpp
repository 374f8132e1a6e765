/*
 * Builds a system tray icon and its context menu through Qt from a TraySpec, and hands the result
 * to the App to keep. build_tray_icon needs a running QApplication; QtTray::build checks the RGBA
 * image, adds one action per entry (a separator for an empty id) and routes each click to
 * activate, which passes the id to on_menu_event.
 */
#include "platform/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace vexo::platform {
namespace {

class QtTray : public Tray {
 public:
  QtTray(const App& app, TraySpec spec) : app_(app), spec_(std::move(spec)) {}

  std::expected<void, std::string> build() {
    const auto& img = spec_.icon;
    // Four bytes per pixel: a 16 by 16 icon needs exactly 1024 bytes.
    if (img.width <= 0 || img.height <= 0 ||
        img.pixels.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4)
      return std::unexpected(std::string("invalid tray icon image"));
    // This QImage only wraps the spec's pixels; the copy() below gives the pixmap data of its own.
    QImage q(img.pixels.data(), img.width, img.height, img.width * 4, QImage::Format_RGBA8888);
    menu_ = new QMenu;
    for (const auto& e : spec_.entries) {
      if (e.id.empty()) {
        menu_->addSeparator();
        continue;
      }
      QAction* action = menu_->addAction(QString::fromStdString(e.label));
      std::string id = e.id;
      // The id is captured by value; this stays valid because the App keeps the shared tray.
      QObject::connect(action, &QAction::triggered, menu_, [this, id] { activate(id); });
    }
    // Parented to qApp, so Qt deletes the icon with the application.
    icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(q.copy())), qApp);
    icon_->setToolTip(QString::fromStdString(spec_.tooltip));
    icon_->setContextMenu(menu_);
    icon_->show();  // without a tray host (a bare X server) the icon simply stays invisible
    return {};
  }

  std::vector<TrayEntry> entries() const override { return spec_.entries; }

  void activate(const std::string& id) override {
    if (spec_.on_menu_event) spec_.on_menu_event(app_, id);
  }

 private:
  App app_;
  TraySpec spec_;
  QMenu* menu_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
};

}  // namespace

std::expected<std::shared_ptr<Tray>, std::string> build_tray_icon(const App& app, TraySpec spec) {
  if (!qApp) return std::unexpected(std::string("no event loop: the tray cannot be built"));
  auto tray = std::make_shared<QtTray>(app, std::move(spec));
  if (auto r = tray->build(); !r) return std::unexpected(r.error());
  app.manage<Tray>(tray);
  return std::shared_ptr<Tray>(tray);
}

}  // namespace vexo::platform
