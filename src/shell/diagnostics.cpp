/*
 * Builds and writes the start-up diagnostics file and opens the log folder. write_diagnostics must
 * run first: it resolves the log directory and hands it to the log writer with set_log_dir. Only
 * after that can open_logs_dir find the directory through log_dir(). The file holds the version,
 * the target platform and architecture chosen at compile time, the trimmed panel address and the
 * start time.
 */
#include "shell/diagnostics.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/system_text.hpp"
#include "common/text.hpp"
#include "platform/url_opener.hpp"
#include "shell/main_window.hpp"

namespace vexo::shell {
namespace {

// Picked by the preprocessor, so the value is fixed at build time; any other system reports
// "unknown".
constexpr const char* target_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

constexpr const char* target_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#else
  return "unknown";
#endif
}

}  // namespace

std::string diagnostics_text(unsigned long long started_at_unix) {
  std::string text = "Vexo Orvel Desktop diagnostics\n";
  text += "version=" + std::string(kAppVersion) + "\n";
  text += std::string("platform=") + target_os() + "\n";
  text += std::string("arch=") + target_arch() + "\n";
  text += "app_url=" + std::string(trim_unicode(build_settings().panel_url)) + "\n";
  text += "started_at_unix=" + std::to_string(started_at_unix) + "\n";
  return text;
}

platform::Result write_diagnostics(const platform::App& app) {
  auto dir = app.app_log_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(error_code_text(ec));
  // The file goes in the directory the log writer reports back, so the diagnostics and the log
  // lines land together.
  const auto& active = set_log_dir(*dir);

  std::ofstream out(active / kDiagnosticsFileName, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(errno_text(errno));
  out << diagnostics_text(unix_seconds_now());
  out.close();
  // A failure while writing or closing is only seen here, after close, and is returned like a
  // failed open.
  if (!out) return std::unexpected(errno_text(errno));

  // Logged only after the file is written and closed, so a failed write returns an error without a
  // start line.
  write_log("INFO", "Uruchomiono aplikację desktopową");
  return {};
}

void open_logs_dir(const platform::App&) {
  auto dir = log_dir();
  // Does nothing when no log directory has been set yet, for example when write_diagnostics
  // failed.
  if (!dir) return;
  if (auto r = platform::open_with_system(path_to_utf8(*dir)); r)
    write_log("INFO", "Otwarto katalog logów");
  else
    write_log("ERROR", "Nie udało się otworzyć katalogu logów: " + r.error());
}

}  // namespace vexo::shell
