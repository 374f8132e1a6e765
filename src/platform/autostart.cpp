/*
 * Registers the running program to start at login, and removes or checks that registration. On
 * Windows it is a string value under the current user's Run key, named by the display name and
 * holding a quoted command line. Elsewhere it is a desktop entry file named after the identifier,
 * in an autostart folder under the roaming app-data directory. Because the two platforms key the
 * entry by different fields, changing the display name leaves an old Windows entry behind, and
 * changing the identifier does the same elsewhere.
 */
#include "platform/autostart.hpp"

#include <QCoreApplication>
#include <QString>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/system_text.hpp"
#include "platform/known_folders.hpp"

#ifdef _WIN32
#include <QDir>
#include <windows.h>
#endif

namespace vexo::platform {

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote without escapes, and a path cannot hold one.
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& arg : args) {
    line += " \"";
    // This counts the current run of backslashes, held back until the next character shows whether
    // they need doubling.
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count as escapes only before a quote: there they are doubled, and the
      // quote itself is escaped.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      line += c;
      backslashes = 0;
    }
    // Trailing backslashes are doubled so that they do not escape the closing quote.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

Autostart::Autostart(std::string identifier, std::string display_name, std::vector<std::string> extra_args)
    : identifier_(std::move(identifier)), display_name_(std::move(display_name)), extra_args_(std::move(extra_args)) {}

#ifdef _WIN32
namespace {
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
}
Result Autostart::enable() const {
  // Native separators make the stored path use backslashes, as the Windows command line expects.
  const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
  // QString::toStdString yields UTF-8, which is the form windows_command_line takes.
  std::wstring cmd = widen_utf8(windows_command_line(program.toStdString(), extra_args_));
  std::wstring name = QString::fromStdString(display_name_).toStdWString();
  // RegSetKeyValueW creates the Run key if it is missing. The size is in bytes and counts the
  // terminating null, so a 40-character command is 82 bytes.
  LSTATUS st = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), REG_SZ, cmd.c_str(),
                               static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return std::unexpected(windows_error_text(static_cast<unsigned long>(st)));
  return {};
}
Result Autostart::disable() const {
  std::wstring name = QString::fromStdString(display_name_).toStdWString();
  LSTATUS st = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str());
  // ERROR_FILE_NOT_FOUND means there was no entry, so disabling a program that is not enabled
  // succeeds.
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
    return std::unexpected(windows_error_text(static_cast<unsigned long>(st)));
  return {};
}
std::expected<bool, std::string> Autostart::is_enabled() const {
  std::wstring name = QString::fromStdString(display_name_).toStdWString();
  // The null buffers make this a presence check only. RRF_RT_REG_SZ makes a value of another type
  // under the same name fail instead of counting as enabled.
  LSTATUS st = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, nullptr);
  if (st == ERROR_SUCCESS) return true;
  if (st == ERROR_FILE_NOT_FOUND) return false;
  // A registry that cannot be read says nothing about the entry: an error, not "off".
  return std::unexpected(windows_error_text(static_cast<unsigned long>(st)));
}
#else
namespace {
// For example, the identifier app gives <roaming>/autostart/app.desktop.
std::expected<std::filesystem::path, std::string> entry_path(const std::string& identifier) {
  auto base = roaming_app_data_dir();
  if (!base) return std::unexpected(base.error());
  return *base / "autostart" / (identifier + ".desktop");
}
// Desktop-entry Exec quoting: every argument in double quotes, with \ " ` $ escaped.
std::string quote_exec(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

Result Autostart::enable() const {
  auto path = entry_path(identifier_);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // create_directories succeeds when the folder already exists.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::string exec = quote_exec(QCoreApplication::applicationFilePath().toStdString());
  for (const auto& a : extra_args_) exec += " " + quote_exec(a);
  // Truncation replaces any earlier entry, so enabling again rewrites the arguments and the name.
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << display_name_ << "\nExec=" << exec
      << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // Checking the stream after the writes catches a failure to open the file as well as a failed
  // write.
  if (!out) return std::unexpected(std::string("nie można zapisać ") + path->string());
  return {};
}

Result Autostart::disable() const {
  auto path = entry_path(identifier_);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Removing a missing file returns false without setting ec, so disabling twice succeeds.
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto path = entry_path(identifier_);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Only the file's presence counts here; its contents are not read.
  return std::filesystem::exists(*path, ec);
}
#endif

}  // namespace vexo::platform
