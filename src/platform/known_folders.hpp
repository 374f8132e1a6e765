#pragma once
// The user's per-user data folders: the roaming application-data folder (settings) and the
// local application-data folder (logs). On Linux the XDG config and data homes.
#include <expected>
#include <filesystem>
#include <string>

namespace vexo::platform {

std::expected<std::filesystem::path, std::string> roaming_app_data_dir();
std::expected<std::filesystem::path, std::string> local_app_data_dir();

}  // namespace vexo::platform
