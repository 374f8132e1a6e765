#pragma once
// Secondary windows and the update check, opened from the tray. They arrive with their own
// features; until then the entries do nothing.
#include "platform/app.hpp"

namespace vexo::shell {

void open_obs_window(const platform::App& app);
void open_about_window(const platform::App& app);
void start_update_check(const platform::App& app, bool interactive);

}  // namespace vexo::shell
