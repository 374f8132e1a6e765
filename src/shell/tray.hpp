#pragma once
// The tray icon's menu: the program's handle while the main window is hidden, and the only way
// to quit.
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/tray.hpp"

namespace vexo::shell {

std::vector<platform::TrayEntry> tray_entries();
platform::Result build_tray(const platform::App& app);
void handle_tray_menu_event(const platform::App& app, const std::string& id);
void clear_webview_data(const platform::App& app, std::string_view info_text);
// The tray's multi-chat address: the panel address without trailing "/" plus `suffix`.
std::optional<Url> tray_multi_chat_url(std::string_view panel_address, std::string_view suffix);

}  // namespace vexo::shell
