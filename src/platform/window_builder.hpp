#pragma once
// What a window is built from.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/window.hpp"

namespace vexo::platform {

struct WindowSpec {
  std::string label;
  // First page: a path of the embedded pages ("index.html") or an absolute address.
  std::string local_page;
  std::optional<Url> external_url;
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  bool centered = false;
  bool resizable = true;
  bool maximized = false;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  // The first page's background colour: the window and its web view show it from their first
  // frame until the page paints, instead of a white flash. Ignored by a transparent window.
  std::optional<RgbColor> background;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;
  // Runs at document creation in the top-level document of every page (not in frames).
  std::string init_script;
  // Before every navigation of the main frame: true lets it proceed.
  std::function<bool(const Url&)> on_navigation;
  // A page asks for a new window: true lets the engine open it as its own pop-up.
  std::function<bool(const Url&)> on_new_window;
};

// Builds the window on the event-loop thread (blocks the caller until it exists when called
// from another thread) and registers it under its label.
std::expected<WindowPtr, std::string> build_window(const App& app, WindowSpec spec);

}  // namespace vexo::platform
