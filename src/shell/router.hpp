#pragma once
// What happens when a page in one of the program's windows tries to go somewhere: bridge
// requests are carried out and refused, links that must leave the program open in the
// browser, and the main window stays on its allow list.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"
#include "platform/app.hpp"

namespace vexo::shell {

inline constexpr std::string_view kOpenExternalPath = "/__desktop/open-external";

// ---- pure decisions ---------------------------------------------------------------------------

// True for an https address whose normalised host is the bridge host.
bool is_bridge_request(const Url& url);
// The first path segment of a bridge request ("" for "/" or "//..."); nullopt for any other
// address.
std::optional<std::string> bridge_action(const Url& url);

enum class BridgeAction {
  Retry,
  Offline,
  TtsPlay,
  TtsStop,
  OpenLogs,
  AudioDevices,
  AudioStatus,
  AudioSetDevice,
  OpenMultiChat,
  CloseMultiChat,
  MultiChatPrefs,
  OpenMultiChatOverlay,
  CloseMultiChatOverlay,
  MultiChatOverlayPrefs,
  Unknown,
};
// Byte-for-byte, case-sensitive.
BridgeAction parse_bridge_action(std::string_view action);

enum class BridgeWindow { Main, MultiChat, Overlay };
// Whether a window carries out an action; every other bridge request is refused silently
// (or, in the main window, with a warning for an unknown action).
bool window_accepts_action(BridgeWindow window, BridgeAction action);

// A page on which the bridge script is active: https on the panel host, or one of the program's
// own pages. The main window carries out bridge requests only while it shows such a page.
bool is_bridge_page(const Url& page, std::string_view panel_host);

// https on the invitation or tipping-service host (or "www." + either), or on the profile host
// (or "www." + it) with a path that begins with "/@".
bool is_external_only_url(const Url& url);
// May this address load in the main window?
bool is_navigation_allowed(const Url& url, std::string_view panel_host);
// The target of an open-external request on the panel host, only when it is external-only.
std::optional<Url> external_link_target(const Url& url, std::string_view panel_host);
// Some query pair is named exactly alwaysOnTop with the value "1" or "true".
bool query_flag(const Url& url);

// ---- handlers ---------------------------------------------------------------------------------
// Navigation handlers: true lets the navigation proceed. New-window handler: true lets the
// engine open the address as its own pop-up, false opens nothing. A bridge request's action
// runs on the event loop after the handler has returned, in the order the requests came.
bool handle_main_navigation(const platform::App& app, const std::string& panel_host, const Url& url);
// The same, told what the main window shows now (nullopt: it cannot say) instead of asking it.
bool handle_main_navigation(const platform::App& app, const std::string& panel_host, const Url& url,
                            const std::optional<Url>& current_page);
bool handle_new_window(const platform::App& app, const std::string& panel_host, const Url& url);
bool handle_multi_chat_navigation(const platform::App& app, const Url& url);
bool handle_overlay_navigation(const platform::App& app, const Url& url);

// ---- the default browser ----------------------------------------------------------------------

// How an address reaches the browser: the program started with its arguments plus the address
// (as one argument, no shell), then the fall-back opener when that process cannot be started.
struct ExternalOpener {
  std::vector<std::string> command;
  std::string fallback_name;
  std::function<platform::Result(const std::string&)> fallback;
};
// rundll32.exe url.dll,FileProtocolHandler on Windows, xdg-open elsewhere; the framework's URL
// opener as the fall-back.
ExternalOpener default_external_opener();

// Logs and opens the address in the default browser; reports nothing to its caller.
void open_external(const platform::App& app, const Url& url);
void open_external_with(const ExternalOpener& opener, const Url& url);

}  // namespace vexo::shell
