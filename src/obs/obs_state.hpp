#pragma once
// What the OBS commands keep between calls: the OBS state (settings path and the OBS lock), the
// connection settings in obs-settings.json and their rules. Nothing here logs or connects.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "obs/obs_lock.hpp"

namespace vexo::platform {
class App;
}

namespace vexo::obs {

inline constexpr std::string_view kObsSettingsFileName = "obs-settings.json";

struct ObsSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4455;
  bool remember_password = true;

  friend bool operator==(const ObsSettings&, const ObsSettings&) = default;
};

struct ObsState {
  ObsState(std::filesystem::path path, boost::asio::any_io_executor executor)
      : settings_path(std::move(path)), obs_lock(std::move(executor)) {}

  const std::filesystem::path settings_path;
  // Held by every OBS command except obs_get_settings, so one of them works at a time.
  ObsLock obs_lock;
};

// Creates the application directory when it is missing; the error of resolving or creating it.
std::expected<std::shared_ptr<ObsState>, std::string> obs_state_new(const platform::App& app);

// The defaults used when obs-settings.json does not exist.
ObsSettings default_obs_settings();

// Only a local OBS: "localhost", 127.x.x.x (full dotted quad) or ::1; then a port other than 0.
std::expected<void, std::string> validate_obs_settings(const ObsSettings& settings);

// The defaults when the file is missing; else the file's settings, or an error text.
std::expected<ObsSettings, std::string> load_obs_settings(const std::filesystem::path& settings_path);

// Replaces the file through obs-settings.json.tmp: written, flushed to disk, then renamed over the
// old file in one step, so a failure at any moment leaves the old or the new settings whole.
std::expected<void, std::string> write_obs_settings(const std::filesystem::path& settings_path,
                                                    const ObsSettings& settings);

// The settings as a JSON document: one object (any member order, other members skipped, no
// member twice) or an array of host, port, rememberPassword. The error is the reader's text.
std::expected<ObsSettings, std::string> parse_obs_settings(std::string_view bytes);
// The same rules for a value already parsed (duplicate members cannot be seen any more).
std::expected<ObsSettings, std::string> obs_settings_from_json(const nlohmann::json& value);
// The file layout: an object indented by two spaces, no line feed after the closing brace.
std::expected<std::string, std::string> serialize_obs_settings(const ObsSettings& settings);

// The temporary file beside the settings: the extension replaced by "json.tmp".
std::filesystem::path obs_settings_temp_path(const std::filesystem::path& settings_path);

// The file-system steps of write_obs_settings. Tests replace them to provoke failures the real
// file system cannot be made to give.
using SettingsFileOps = AtomicFileOps;
SettingsFileOps real_settings_file_ops();
std::expected<void, std::string> write_obs_settings(const std::filesystem::path& settings_path,
                                                    const ObsSettings& settings, const SettingsFileOps& ops);

}  // namespace vexo::obs
