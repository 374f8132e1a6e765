#include "shell/app.hpp"

namespace vexo::shell {

platform::ApplicationConfig application_config() {
  platform::ApplicationConfig config;
  config.identifier = "pl.orvelgreymantle.vexocontrol";
  config.product_name = "Vexo Orvel";
  config.version = "2.0.7";
  config.local_scheme = "vexo";
  return config;
}

}  // namespace vexo::shell
