/*
 * Builds the compiled configuration from build-time constants: names, version, identifier, the
 * security policy with its single capability, page folder and bundle icons.
 */
#include "context/compiled_config.hpp"

#include "common/build_settings.hpp"

namespace vexo::context {

CompiledConfig compiled_config() {
  CompiledConfig config;
  config.product_name = kProductName;
  config.version = kVersionText;
  config.identifier = kAppIdentifier;

  SecuritySettings& security = config.app.security;
  security.csp = kContentSecurityPolicy;
  security.capabilities = {std::string(kObsCapability)};

  config.build.pages_dir = "../dist";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};

  // Endpoint and key come from the build: each build signs with its maker's key.
  const auto& settings = build_settings();
  // Stored as JSON under the updater's component name, with one endpoint; updater_settings() reads
  // this entry back with at(), which throws if the entry is absent.
  config.components[std::string(kUpdaterComponent)] = nlohmann::json{
      {"endpoints", nlohmann::json::array({std::string(settings.updater_endpoint)})},
      {"pubkey", std::string(settings.updater_pubkey)},
      {"windows", {{"installMode", "passive"}}},
  };
  return config;
}

}  // namespace vexo::context
