#pragma once
// The tray icon and its menu.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/application.hpp"

namespace vexo::platform {

struct TrayEntry {
  std::string id;     // empty: a separator
  std::string label;
};

struct TraySpec {
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayEntry> entries;
  std::function<void(const App&, const std::string& id)> on_menu_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The menu as built: ids in order (separators as empty ids) and labels.
  virtual std::vector<TrayEntry> entries() const = 0;
  // Acts as if the user chose the entry (what a click on it does).
  virtual void activate(const std::string& id) = 0;
};

// Builds the tray on the event-loop thread; the application keeps it for the life of the
// process (App::state<Tray>()).
std::expected<std::shared_ptr<Tray>, std::string> build_tray_icon(const App& app, TraySpec spec);

}  // namespace vexo::platform
