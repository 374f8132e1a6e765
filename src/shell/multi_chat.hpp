#pragma once
// The multi-chat window and its overlay, as the bridge router reaches them.
#include <optional>

#include "common/url.hpp"
#include "platform/app.hpp"

namespace vexo::shell {

inline constexpr const char* kMultiChatLabel = "multi-chat";
inline constexpr const char* kMultiChatOverlayLabel = "multi-chat-overlay";

// The address a bridge request asks the window to show.
std::optional<Url> multi_chat_url(const Url& request);
std::optional<Url> multi_chat_overlay_url(const Url& request);

// Show the window on the address, building it when it does not exist yet.
void open_multi_chat_window(platform::App app, Url url);
void open_multi_chat_overlay_window(platform::App app, Url url);

// Always-on-top and click-through of the overlay from the request's query.
void apply_overlay_prefs(const platform::App& app, const Url& request);

}  // namespace vexo::shell
