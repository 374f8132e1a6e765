#pragma once
// Opens an address or a folder with the system's default handler.
#include <string>

#include "platform/window.hpp"

namespace vexo::platform {

Result open_with_system(const std::string& path_or_url);

}  // namespace vexo::platform
