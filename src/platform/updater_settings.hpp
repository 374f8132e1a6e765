#pragma once
// What the application's configuration tells the updater component.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vexo::platform {

inline constexpr uint64_t kDefaultMaxPackageBytes = 512ull << 20;
// The whole package download may take this long (the no-progress limit is the updater's time
// limit): 512 MiB arrive over 1.2 Mbit/s, a 70 MiB program over 170 kbit/s.
inline constexpr std::chrono::milliseconds kPackageDownloadLimit{std::chrono::hours(1)};

// How long a new version may take from its start to the end of its setup before it is rolled
// back: a cold start of the web engine on a slow machine with a slow disk included.
inline constexpr std::chrono::milliseconds kDefaultUpdateStartLimit{60'000};

// The configuration's settings, plus framework defaults that tests point elsewhere.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // with {{target}}, {{arch}} and {{current_version}}
  std::string pubkey;                  // minisign public key, Base64 of the key file
  std::string windows_install_mode = "passive";
  std::filesystem::path executable;    // what a Linux install replaces; empty: the running program
  uint64_t max_package_bytes = kDefaultMaxPackageBytes;
  std::chrono::milliseconds package_download_limit = kPackageDownloadLimit;
  std::chrono::milliseconds start_limit = kDefaultUpdateStartLimit;
};

}  // namespace vexo::platform
