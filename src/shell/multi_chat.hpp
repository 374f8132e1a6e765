#pragma once
// The multi-chat window and its overlay (frameless, transparent, on top, optionally letting
// clicks through), opened by the panel's bridge requests and the tray, each reopening where
// the user last left it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "platform/app.hpp"
#include "platform/window.hpp"

namespace vexo::shell {

inline constexpr const char* kMultiChatLabel = "multi-chat";
inline constexpr const char* kMultiChatOverlayLabel = "multi-chat-overlay";

inline constexpr std::string_view kMultiChatTitle = "MULTI CHAT — Vexo Orvel";
inline constexpr std::string_view kMultiChatOverlayTitle = "MULTI CHAT — Overlay";
inline constexpr std::string_view kMultiChatPath = "/multi-chat";
inline constexpr std::string_view kMultiChatOverlayPath = "/multi-chat/overlay";

// Saved outer position and inner size, as read back from a geometry file.
struct WindowGeometry {
  double x = 0, y = 0, w = 0, h = 0;
};

// What differs between the two windows' geometry files.
struct GeometryFile {
  std::string_view file_name;
  double min_width, min_height;
};
inline constexpr GeometryFile kMultiChatGeometry{"multi_chat_window.json", 360, 420};
inline constexpr GeometryFile kOverlayGeometry{"multi_chat_overlay_window.json", 280, 360};

// ---- addresses --------------------------------------------------------------------------------

// The address a bridge request asks the window to show: the first `url` query value when it is
// an absolute http or https address, else the fall-back address. These windows carry the bridge
// script, so no other scheme may load in them. Nullopt only when the fall-back itself does not
// parse (a compiled panel address that is not an address).
std::optional<Url> multi_chat_url(const Url& request);
std::optional<Url> multi_chat_overlay_url(const Url& request);

// ---- windows ----------------------------------------------------------------------------------

// Show the window on the address, building it on a thread of its own when it does not exist.
void open_multi_chat_window(platform::App app, Url url);
void open_multi_chat_overlay_window(platform::App app, Url url);
// The bodies of the build threads.
void build_multi_chat_window(platform::App app, Url url);
void build_multi_chat_overlay_window(platform::App app, Url url);

// Always-on-top and click-through of the overlay from the request's query.
void apply_overlay_prefs(const platform::App& app, const Url& request);

// Window-event hooks: every move and resize saves the geometry.
void on_multi_chat_window_event(const platform::App& app, const platform::WindowPtr& window,
                                const platform::WindowEvent& event);
void on_overlay_window_event(const platform::App& app, const platform::WindowPtr& window,
                             const platform::WindowEvent& event);

// ---- geometry files ---------------------------------------------------------------------------

// A geometry file is a few dozen bytes; a bigger one (or an endless device behind a link) is
// read no further and counts as one that does not parse.
inline constexpr std::size_t kGeometryFileLimit = 4096;

// The application directory (or "." when it cannot be determined) joined with the file name.
std::filesystem::path window_geometry_path(const platform::App& app, const GeometryFile& file);
// The saved geometry with the size raised to the window's minimum; nullopt when the file is
// missing, unreadable or malformed, or lacks a numeric x, y, w or h.
std::optional<WindowGeometry> load_window_geometry(const platform::App& app, const GeometryFile& file);
// Writes the window's outer position and inner size, replacing the file whole (through a
// temporary file beside it); every failure is silent.
void save_window_geometry(const platform::App& app, const platform::Window& window, const GeometryFile& file);

// The file's text ({"h":..,"w":..,"x":..,"y":..}, compact) and its reading, without I/O.
std::string window_geometry_json(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h);
std::optional<WindowGeometry> parse_window_geometry(std::string_view text, const GeometryFile& file);

}  // namespace vexo::shell
