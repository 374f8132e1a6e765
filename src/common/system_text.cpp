/*
 * Turns error codes and paths into UTF-8 for messages and logs. On Windows, system-category codes
 * are read through FormatMessageW and the wide text is converted to UTF-8. Every other code uses
 * the library message passed through utf8_lossy. widen_utf8 and narrow_to_utf8 each call the
 * system twice: once to measure the output, once to fill a buffer of that size.
 */
#include "common/system_text.hpp"

#include "common/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vexo {

std::string errno_text(int err) { return error_code_text(std::error_code(err, std::generic_category())); }

std::string error_code_text(const std::error_code& ec) {
#ifdef _WIN32
  // The file system reports Win32 codes; the library's own text for them is in the ANSI code
  // page (or, with some runtimes, the text of an errno value of the same number).
  if (ec.category() == std::system_category()) return windows_error_text(static_cast<unsigned long>(ec.value()));
#endif
  return utf8_lossy(ec.message());
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  // u8string holds char8_t units. Its bytes are copied unchanged into a plain std::string.
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32
std::wstring widen_utf8(std::string_view text) {
  if (text.empty()) return {};
  // With no output buffer, the call returns the number of UTF-16 units needed.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow_to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string windows_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // When the system has no text for the code, the message falls back to the number, for example
  // "Windows error 1234".
  std::string text = len ? narrow_to_utf8(std::wstring_view(buffer, len)) : "Windows error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  // System messages end in a line break and sometimes a space. These are trimmed so the text fits
  // inside a sentence or a log line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}
#endif

}  // namespace vexo
