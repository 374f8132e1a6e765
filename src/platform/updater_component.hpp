#pragma once
// The updater component as the application keeps it (managed state). Internal to the framework
// layer; the shell reaches it through updater_builder().
#include <string>

#include "platform/updater_settings.hpp"

namespace vexo::platform {

struct UpdaterComponent {
  UpdaterSettings settings;     // the configuration's, with the key the component was added with
  std::string current_version;  // the program's version
  std::string user_agent;
};

}  // namespace vexo::platform
