#pragma once
// The application's configuration, compiled in. Nothing here is read or changed at run time.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::context {

inline constexpr std::string_view kProductName = "Vexo Orvel";
inline constexpr std::string_view kVersionText = "2.0.7";
inline constexpr std::string_view kAppIdentifier = "pl.orvelgreymantle.vexocontrol";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
inline constexpr std::string_view kObsCapability = "obs-window";
inline constexpr std::string_view kUpdaterComponent = "updater";

// How a page's command calls reach the program: straight to the dispatcher, no isolating page.
enum class PagePattern { Plain };

struct AssetProtocolSettings {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
};

struct SecuritySettings {
  std::string csp;
  std::optional<std::string> dev_csp;               // none: development uses the same policy
  bool framework_csp_additions = true;              // the framework may add its own sources
  bool freeze_prototype = false;
  AssetProtocolSettings asset_protocol;
  PagePattern pattern = PagePattern::Plain;
  std::vector<std::string> capabilities;            // by reference, in force
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers: none
};

struct AppSettings {
  std::vector<std::string> windows;                 // declared windows: none, all built in code
  SecuritySettings security;
  std::optional<std::string> tray_icon;             // none: the tray draws its own
  bool global_page_api = true;
  bool macos_private_api = false;
  std::optional<std::string> linux_app_id;
};

struct BuildConfig {
  std::string pages_dir;                            // relative to the configuration's folder
  std::optional<std::string> dev_url;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
};

struct BundleSettings {
  std::vector<std::string> icons;                   // relative to the configuration's folder
};

struct CompiledConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  AppSettings app;
  BuildConfig build;
  BundleSettings bundle;
  // Settings of the framework's components, by component name, in the JSON form components read.
  std::map<std::string, nlohmann::json> components;

  // The updater's settings (endpoints, pubkey, windows.installMode).
  const nlohmann::json& updater_settings() const { return components.at(std::string(kUpdaterComponent)); }
};

CompiledConfig compiled_config();

}  // namespace vexo::context
