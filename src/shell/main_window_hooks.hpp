#pragma once
// What the main window is built with: its initialization script and its navigation and
// new-window decisions.
#include <string>

#include "common/url.hpp"
#include "platform/app.hpp"

namespace vexo::shell {

std::string main_window_init_script();
bool main_navigation(const platform::App& app, const std::string& panel_host, const Url& target);
bool main_new_window(const platform::App& app, const std::string& panel_host, const Url& target);

}  // namespace vexo::shell
