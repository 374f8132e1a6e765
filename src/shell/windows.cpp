#include "shell/windows.hpp"

namespace vexo::shell {

void open_obs_window(const platform::App&) {}
void open_about_window(const platform::App&) {}

}  // namespace vexo::shell
