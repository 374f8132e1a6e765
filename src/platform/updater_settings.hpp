#pragma once
// What the application's configuration tells the updater component.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vexo::platform {

inline constexpr uint64_t kDefaultMaxPackageBytes = 512ull << 20;

// The configuration's settings, plus two framework defaults that tests point elsewhere.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // with {{target}}, {{arch}} and {{current_version}}
  std::string pubkey;                  // minisign public key, Base64 of the key file
  std::string windows_install_mode = "passive";
  std::filesystem::path executable;    // what a Linux install replaces; empty: the running program
  uint64_t max_package_bytes = kDefaultMaxPackageBytes;
};

}  // namespace vexo::platform
