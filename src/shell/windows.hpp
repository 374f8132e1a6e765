#pragma once
// The about and OBS windows, opened from the tray. Each is built on a thread of its own the
// first time it is asked for; a window that exists is brought forward instead.
#include <string_view>

#include "platform/app.hpp"
#include "platform/window_builder.hpp"

namespace vexo::shell {

inline constexpr std::string_view kAboutLabel = "about";
inline constexpr std::string_view kObsLabel = "obs";

// The pages' backgrounds (obs.css, about.css), for the windows' first frame.
inline constexpr platform::RgbColor kObsPageBackground{0x05, 0x08, 0x10};
inline constexpr platform::RgbColor kAboutPageBackground{0x06, 0x09, 0x14};

void open_obs_window(const platform::App& app);
void open_about_window(const platform::App& app);

// Bodies of the build threads: build the window once, log a failure.
void build_about_window(platform::App app);
void build_obs_window(platform::App app);

// What the windows are built from.
platform::WindowSpec about_window_spec();
platform::WindowSpec obs_window_spec();
// "window.__VEXO_DESKTOP_VERSION__ = "2.0.7";"
std::string about_init_script();

}  // namespace vexo::shell
