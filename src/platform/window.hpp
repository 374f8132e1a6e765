#pragma once
// A window with one web view. Operations may be called from any thread: they are carried over
// to the event-loop thread. An operation fails only when the window is gone or the engine
// refuses; callers decide whether to care.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/url.hpp"

namespace vexo::platform {

using Result = std::expected<void, std::string>;

struct LogicalSize {
  double width = 0, height = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};
struct RgbColor {
  unsigned char r = 0, g = 0, b = 0;
};

enum class WindowEventKind { CloseRequested, Moved, Resized, Destroyed, Focused };

struct WindowEvent {
  WindowEventKind kind;
  // Set by a close-request handler to keep the window open.
  std::shared_ptr<bool> prevent_close = std::make_shared<bool>(false);
};

class Window;
// A hook of one window's own, called on the event-loop thread after the application-wide handler.
using WindowEventHook = std::function<void(const std::shared_ptr<Window>&, WindowEvent&)>;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result show() = 0;
  virtual Result hide() = 0;
  virtual Result unminimize() = 0;
  virtual Result set_focus() = 0;
  virtual Result close() = 0;
  virtual Result set_always_on_top(bool on) = 0;
  // Lets mouse clicks pass through the window to whatever lies below.
  virtual Result set_ignore_cursor_events(bool on) = 0;
  virtual Result navigate(const Url& url) = 0;
  virtual Result reload() = 0;
  virtual Result eval(std::string script) = 0;
  // Evaluates and hands the script's result, as JSON text, to `done` on the event-loop thread.
  virtual Result eval_with_result(std::string script, std::function<void(std::string json)> done) = 0;
  // Cookies, storage and caches of this window's web profile.
  virtual Result clear_browsing_data() = 0;
  // Replaces the window's own event hook (move, resize, close request, destroyed, focus).
  // Windows without events (stand-ins) refuse it.
  virtual Result set_event_hook(WindowEventHook) { return std::unexpected(std::string("no window events")); }

  // The web view's current address; an error when it cannot be read.
  virtual std::expected<Url, std::string> url() const = 0;
  virtual std::expected<LogicalSize, std::string> inner_size() const = 0;
  virtual std::expected<LogicalPosition, std::string> outer_position() const = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace vexo::platform
