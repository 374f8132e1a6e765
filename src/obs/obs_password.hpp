#pragma once
// The OBS WebSocket password in the system credential store. The password never goes to a log,
// a file or an answer; only whether one is stored is ever reported.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials/credentials.hpp"

namespace vexo::obs {

inline constexpr std::string_view kObsCredentialService = "pl.orvelgreymantle.vexocontrol";
inline constexpr std::string_view kObsCredentialAccount = "obs-websocket-password";

// Each takes the store to use; the program always uses the process-wide one.
std::expected<void, std::string> save_obs_password(
    std::string_view password, platform::CredentialStoreSetup& store = platform::credential_store_setup());

// A missing credential counts as success.
std::expected<void, std::string> delete_obs_password(
    platform::CredentialStoreSetup& store = platform::credential_store_setup());

// True only when a non-empty password can be read; every failure is false, silently.
bool has_obs_password(platform::CredentialStoreSetup& store = platform::credential_store_setup());

// The password a connection will use: the given one when not empty, else the stored one when
// the settings say to remember it, else none.
std::expected<std::optional<std::string>, std::string> resolve_obs_password(
    const std::filesystem::path& settings_path, const std::optional<std::string>& password,
    platform::CredentialStoreSetup& store = platform::credential_store_setup());

}  // namespace vexo::obs
