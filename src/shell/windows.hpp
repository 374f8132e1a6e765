#pragma once
// The about and OBS windows, opened from the tray. They arrive with their own features; until
// then the entries do nothing.
#include "platform/app.hpp"

namespace vexo::shell {

void open_obs_window(const platform::App& app);
void open_about_window(const platform::App& app);

}  // namespace vexo::shell
