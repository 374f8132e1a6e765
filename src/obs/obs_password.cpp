/*
 * Stores, removes, checks and resolves the obs-websocket password through one credential-store
 * entry with a fixed service and account. Each function opens that entry again through open_entry
 * and turns a failure to open it into the same "unavailable" text. resolve_obs_password picks the
 * password for a connection: a non-empty given one, or else the stored one, read only when the
 * settings file says to remember it.
 */
#include "obs/obs_password.hpp"

#include "common/fill.hpp"

#include "obs/obs_state.hpp"

namespace vexo::obs {
namespace {

using platform::CredentialErrorKind;

auto open_entry(platform::CredentialStoreSetup& store) {
  return store.entry(std::string(kObsCredentialService), std::string(kObsCredentialAccount));
}

std::string unavailable(const platform::CredentialError& e) {
  return fill("Magazyn poświadczeń Windows jest niedostępny: {}", e.message);
}

}  // namespace

std::expected<void, std::string> save_obs_password(std::string_view password, platform::CredentialStoreSetup& store) {
  auto entry = open_entry(store);
  if (!entry) return std::unexpected(unavailable(entry.error()));
  if (auto ok = entry->set_password(password); !ok) {
    return std::unexpected(fill("Nie udało się zapisać hasła OBS w Windows: {}", ok.error().message));
  }
  return {};
}

std::expected<void, std::string> delete_obs_password(platform::CredentialStoreSetup& store) {
  auto entry = open_entry(store);
  if (!entry) return std::unexpected(unavailable(entry.error()));
  // A NoEntry failure counts as success, so forgetting with nothing stored, or forgetting twice,
  // still answers ok; any other failure is reported.
  if (auto ok = entry->delete_credential(); !ok && ok.error().kind != CredentialErrorKind::NoEntry) {
    return std::unexpected(fill("Nie udało się usunąć hasła OBS z magazynu Windows: {}", ok.error().message));
  }
  return {};
}

bool has_obs_password(platform::CredentialStoreSetup& store) {
  auto entry = open_entry(store);
  if (!entry) return false;
  auto pw = entry->get_password();
  // An empty stored string counts as no password, the same way resolve_obs_password treats it.
  return pw && !pw->empty();
}

std::expected<std::optional<std::string>, std::string> resolve_obs_password(
    const std::filesystem::path& settings_path, const std::optional<std::string>& password,
    platform::CredentialStoreSetup& store) {
  // Given passwords are used exactly as typed, blanks included.
  if (password && !password->empty()) return password;
  // The settings file is read only when no non-empty password was given; if it cannot be loaded,
  // the resolution fails with the loader's text even when a password is stored.
  auto settings = load_obs_settings(settings_path);
  if (!settings) return std::unexpected(settings.error());
  if (!settings->remember_password) return std::optional<std::string>();
  auto entry = open_entry(store);
  if (!entry) return std::unexpected(unavailable(entry.error()));
  auto stored = entry->get_password();
  if (!stored) {
    // NoEntry means nothing is stored and gives none rather than an error; other read failures are
    // reported.
    if (stored.error().kind == CredentialErrorKind::NoEntry) return std::optional<std::string>();
    return std::unexpected(
        fill("Nie udało się odczytać hasła OBS z magazynu Windows: {}", stored.error().message));
  }
  if (stored->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*stored));
}

}  // namespace vexo::obs
