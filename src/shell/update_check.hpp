#pragma once
// The update check, started by the timer and by the tray entry.
#include "platform/app.hpp"

namespace vexo::shell {

void start_update_check(const platform::App& app, bool interactive);

}  // namespace vexo::shell
