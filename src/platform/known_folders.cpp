/*
 * Finds the per-user folders for settings and for logs: on Windows from the shell's known-folder
 * IDs, elsewhere from the XDG variables with a fallback under HOME. Each result is either a path
 * or an error text; no folder is created.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

namespace vexo::platform {
namespace {

#ifdef _WIN32
std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(id, 0, nullptr, &raw))) {
    // The shell's buffer must be freed even when the call fails, and freeing a null pointer does
    // nothing.
    CoTaskMemFree(raw);
    return std::unexpected(std::string("Nie udało się ustalić folderu użytkownika"));
  }
  std::filesystem::path p(raw);
  CoTaskMemFree(raw);
  return p;
}
#else
// An XDG base directory: the variable when it holds an absolute path, else HOME + fallback.
std::expected<std::filesystem::path, std::string> xdg_dir(const char* var, const char* fallback) {
  // An empty or relative value is ignored: with XDG_CONFIG_HOME set to "cfg", the result is
  // HOME/.config.
  if (const char* v = std::getenv(var); v && *v && std::filesystem::path(v).is_absolute())
    return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  // Reached only when the variable gives no absolute path, so HOME is consulted only for the
  // fallback.
  if (!home || !*home) return std::unexpected(std::string("unknown path: HOME is not set"));
  return std::filesystem::path(home) / fallback;
}
#endif

}  // namespace

std::expected<std::filesystem::path, std::string> roaming_app_data_dir() {
#ifdef _WIN32
  return known_folder(FOLDERID_RoamingAppData);
#else
  return xdg_dir("XDG_CONFIG_HOME", ".config");
#endif
}

std::expected<std::filesystem::path, std::string> local_app_data_dir() {
#ifdef _WIN32
  return known_folder(FOLDERID_LocalAppData);
#else
  return xdg_dir("XDG_DATA_HOME", ".local/share");
#endif
}

}  // namespace vexo::platform
