#pragma once
// The about and OBS windows, opened from the tray. They arrive with their own features; until
// then the entries do nothing.
#include "platform/app.hpp"
#include "platform/window.hpp"

namespace vexo::shell {

// The pages' backgrounds (obs.css, about.css), for the windows' first frame.
inline constexpr platform::RgbColor kObsPageBackground{0x05, 0x08, 0x10};
inline constexpr platform::RgbColor kAboutPageBackground{0x06, 0x09, 0x14};

void open_obs_window(const platform::App& app);
void open_about_window(const platform::App& app);

}  // namespace vexo::shell
