/*
 * Opens, builds and restores the multi-chat window and its overlay. window_url turns a bridge
 * request's address into the page to show. The open functions either reuse the labelled window or
 * start a detached thread that builds it from its ChatWindow description. Each built window gets a
 * navigation hook that routes bridge requests for its kind, and an event hook that saves the outer
 * position and inner size to a JSON file on every move or resize. The next build reads that file
 * back, clamped to integer coordinates, or centres the window when the file is missing or
 * malformed.
 */
#include "shell/multi_chat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "platform/window_builder.hpp"
#include "shell/bridge_script.hpp"
#include "shell/router.hpp"
#include "shell/tray.hpp"

namespace vexo::shell {
namespace {

// What differs between the two windows.
struct ChatWindow {
  // The label is used both to build the window and to find it again with get_window.
  const char* label;
  std::string_view title;
  platform::LogicalSize size;
  bool overlay;
  // Refers to one of the constant-initialized namespace-scope GeometryFile constants, which
  // outlive every ChatWindow.
  const GeometryFile& geometry;
  std::string_view error_prefix;
};

// These sizes apply only when no geometry file exists yet; a saved geometry overrides them.
const ChatWindow kChat{kMultiChatLabel, kMultiChatTitle, {420, 780}, false, kMultiChatGeometry,
                       "Multi Chat window: "};
const ChatWindow kOverlay{kMultiChatOverlayLabel, kMultiChatOverlayTitle, {380, 760}, true, kOverlayGeometry,
                          "Multi Chat overlay window: "};

std::optional<Url> window_url(const Url& request, std::string_view fallback_path) {
  // Only the first url value counts. A parse failure or a non-web scheme falls through to the
  // default address instead of failing.
  if (auto value = first_query_value(request, "url")) {
    auto target = Url::parse(*value);
    // A web address always names a host; one without is as unusable as text that does not parse.
    if (target && (target->scheme() == "http" || target->scheme() == "https") && !target->host().empty())
      return target;
  }
  return tray_multi_chat_url(build_settings().panel_url, fallback_path);
}

// Rounds to the nearest integer, then saturates to T's range, and NaN or an infinity gives 0.
// Example: 3e9 as std::int32_t gives 2147483647, -5.4 as std::uint32_t gives 0, and 12.5 gives 13,
// because std::round rounds halves away from zero.
template <class T>
T clamp_to(double value) {
  if (!std::isfinite(value)) return 0;
  double r = std::round(value);
  r = std::clamp(r, static_cast<double>(std::numeric_limits<T>::min()), static_cast<double>(std::numeric_limits<T>::max()));
  return static_cast<T>(r);
}

void build_chat_window(const platform::App& app, const Url& url, const ChatWindow& kind) {
  // A copy, so the navigation lambdas own an App handle that does not depend on the caller's
  // reference.
  platform::App handler_app = app;
  platform::WindowSpec spec;
  spec.label = kind.label;
  spec.external_url = url;
  spec.title = std::string(kind.title);
  spec.inner_size = kind.size;
  // The geometry file's minimum is the window's own.
  spec.min_inner_size = platform::LogicalSize{kind.geometry.min_width, kind.geometry.min_height};
  spec.resizable = true;
  // The overlay is frameless, transparent, shadowless and on top; the plain chat window keeps the
  // system defaults.
  if (kind.overlay) {
    spec.transparent = true;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.shadow = false;
  }
  spec.init_script = bridge_script();
  if (kind.overlay)
    spec.on_navigation = [handler_app](const Url& u) { return handle_overlay_navigation(handler_app, u); };
  else
    spec.on_navigation = [handler_app](const Url& u) { return handle_multi_chat_navigation(handler_app, u); };
  // The saved width and height already meet the minimum, set in parse_window_geometry. Position
  // and size both come from the file, and the window is centred only when there is no file.
  if (auto saved = load_window_geometry(app, kind.geometry)) {
    // Kept within what the window system's integer coordinates can take.
    auto fit = [](double v) { return static_cast<double>(clamp_to<std::int32_t>(v)); };
    spec.inner_size = platform::LogicalSize{fit(saved->w), fit(saved->h)};
    spec.position = platform::LogicalPosition{fit(saved->x), fit(saved->y)};
  } else {
    spec.centered = true;
  }

  auto built = platform::build_window(app, std::move(spec));
  // A failed build only logs the error; the opener returned long ago, so no caller ever sees it.
  if (!built) {
    write_log("ERROR", std::string(kind.error_prefix) + built.error());
    return;
  }
  auto window = *built;
  // Set again on the built window as well as in the spec flag; the result is ignored.
  if (kind.overlay) (void)window->set_always_on_top(true);
  platform::App hook_app = app;
  if (kind.overlay)
    (void)window->set_event_hook([hook_app](const platform::WindowPtr& w, platform::WindowEvent& e) {
      on_overlay_window_event(hook_app, w, e);
    });
  else
    (void)window->set_event_hook([hook_app](const platform::WindowPtr& w, platform::WindowEvent& e) {
      on_multi_chat_window_event(hook_app, w, e);
    });
}

// The build waits for the event loop, so it runs on a thread of its own and the opener returns.
void start_build(platform::App app, Url url, void (*build)(platform::App, Url)) {
  // The thread owns the moved app and url; because it is detached, nobody joins it.
  try {
    std::thread(build, std::move(app), std::move(url)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}

void on_chat_event(const platform::App& app, const platform::Window& window, const platform::WindowEvent& event,
                   const GeometryFile& file) {
  // Only moves and resizes save; every other event, including close, leaves the file as it is.
  if (event.kind == platform::WindowEventKind::Moved || event.kind == platform::WindowEventKind::Resized)
    save_window_geometry(app, window, file);
}


}  // namespace

std::optional<Url> multi_chat_url(const Url& request) { return window_url(request, kMultiChatPath); }
std::optional<Url> multi_chat_overlay_url(const Url& request) { return window_url(request, kMultiChatOverlayPath); }

void open_multi_chat_window(platform::App app, Url url) {
  // An existing window is reused: it is shown, focused and sent to the new address, and a failure
  // in any step is ignored.
  if (auto w = app.get_window(kMultiChatLabel)) {
    (void)w->show();
    (void)w->set_focus();
    (void)w->navigate(url);
    return;
  }
  start_build(std::move(app), std::move(url), build_multi_chat_window);
}

void open_multi_chat_overlay_window(platform::App app, Url url) {
  if (auto w = app.get_window(kMultiChatOverlayLabel)) {
    (void)w->show();
    (void)w->unminimize();
    // An overlay asked for again must take the mouse, or the user could not reach it.
    (void)w->set_ignore_cursor_events(false);
    (void)w->set_focus();
    (void)w->navigate(url);
    return;
  }
  start_build(std::move(app), std::move(url), build_multi_chat_overlay_window);
}

void build_multi_chat_window(platform::App app, Url url) { build_chat_window(app, url, kChat); }
void build_multi_chat_overlay_window(platform::App app, Url url) { build_chat_window(app, url, kOverlay); }

void apply_overlay_prefs(const platform::App& app, const Url& request) {
  auto window = app.get_window(kMultiChatOverlayLabel);
  if (!window) return;
  std::optional<bool> on_top, click_through;
  if (request.query()) {
    // Every pair is read, so the last alwaysOnTop or clickThrough in the query wins. Only 1 and
    // true mean on, so clickThrough=yes turns click-through off.
    for (const auto& [name, value] : form_decode_pairs(*request.query())) {
      const bool on = value == "1" || value == "true";
      if (name == "alwaysOnTop") on_top = on;
      if (name == "clickThrough") click_through = on;
    }
  }
  // A setting absent from the query is left unchanged.
  if (on_top) (void)window->set_always_on_top(*on_top);
  if (click_through) (void)window->set_ignore_cursor_events(*click_through);
}

void on_multi_chat_window_event(const platform::App& app, const platform::WindowPtr& window,
                                const platform::WindowEvent& event) {
  on_chat_event(app, *window, event, kMultiChatGeometry);
}

void on_overlay_window_event(const platform::App& app, const platform::WindowPtr& window,
                             const platform::WindowEvent& event) {
  on_chat_event(app, *window, event, kOverlayGeometry);
}

std::filesystem::path window_geometry_path(const platform::App& app, const GeometryFile& file) {
  auto dir = app.app_config_dir();
  // Without a config directory, the file goes in the process's current directory.
  return (dir ? *dir : std::filesystem::path(".")) / file.file_name;
}

std::string window_geometry_json(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  // ordered_json keeps insertion order, so the keys appear as h, w, x, y.
  nlohmann::ordered_json j;
  j["h"] = h;
  j["w"] = w;
  j["x"] = x;
  j["y"] = y;
  return j.dump();
}

std::optional<WindowGeometry> parse_window_geometry(std::string_view text, const GeometryFile& file) {
  // Parsed without exceptions: bad JSON yields a discarded value instead of throwing.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  WindowGeometry g;
  // Each key must be present and numeric; one missing key or one string value rejects the whole
  // file.
  for (auto [name, out] : {std::pair{"x", &g.x}, {"y", &g.y}, {"w", &g.w}, {"h", &g.h}}) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    *out = it->get<double>();
  }
  // Example: a saved w of 100 for the chat window becomes 360, its minimum. x and y are not
  // limited here.
  g.w = std::max(g.w, file.min_width);
  g.h = std::max(g.h, file.min_height);
  return g;
}

std::optional<WindowGeometry> load_window_geometry(const platform::App& app, const GeometryFile& file) {
  std::ifstream in(window_geometry_path(app, file), std::ios::binary);
  if (!in) return std::nullopt;
  // One byte past the limit tells a file that is too big from one that just fits, without
  // reading on through a huge file or an endless device.
  std::string text(kGeometryFileLimit + 1, '\0');
  // Reads at most 4097 bytes. A shorter file just sets eof and failbit, which is not bad().
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  const auto got = static_cast<std::size_t>(in.gcount());
  // Reading all 4097 bytes means the file is over the limit.
  if (got > kGeometryFileLimit) return std::nullopt;
  text.resize(got);
  return parse_window_geometry(text, file);
}

void save_window_geometry(const platform::App& app, const platform::Window& window, const GeometryFile& file) {
  // Outer position but inner size: the same pair that build_chat_window restores into position and
  // inner_size.
  auto position = window.outer_position();
  auto size = window.inner_size();
  if (!position || !size) return;
  const std::string text = window_geometry_json(clamp_to<std::int32_t>(position->x), clamp_to<std::int32_t>(position->y),
                                                clamp_to<std::uint32_t>(size->width),
                                                clamp_to<std::uint32_t>(size->height));
  const auto path = window_geometry_path(app, file);
  std::error_code ec;
  // A failure here is ignored; the write below then fails, and that failure is ignored too.
  std::filesystem::create_directories(path.parent_path(), ec);
  // Replaced whole through a temporary file: a crash or kill mid-write leaves the old place.
  // Not flushed to the disk: every move event of a drag saves, on the event-loop thread, and a
  // flush would hold it for milliseconds each time; a power cut costs at most the last place.
  (void)write_file_atomically(path, default_temp_path(path), text, unflushed_atomic_file_ops());
}

}  // namespace vexo::shell
