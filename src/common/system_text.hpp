#pragma once
// System error texts and file paths as the UTF-8 text the rest of the program speaks.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vexo {

// The text of an errno value left by a C runtime or POSIX call (fopen, _wunlink, open, ...).
// Always read through the generic category: on Windows the system category takes its numbers
// for Win32 error codes and names the wrong error.
std::string errno_text(int err);

// An error code's message as valid UTF-8 (system texts can come in the locale's encoding; on
// Windows the system category's codes are read through the system's wide texts).
std::string error_code_text(const std::error_code& ec);

// A path as UTF-8. path::string() is the ANSI code page on Windows and garbles or throws on
// letters outside it (a Polish user name); the UTF-8 form is exact everywhere.
std::string path_to_utf8(const std::filesystem::path& path);

#ifdef _WIN32
// The text of a Win32 error code (GetLastError, LSTATUS) from the system, as UTF-8.
std::string windows_error_text(unsigned long code);
// UTF-8 to UTF-16 and back for the wide Windows calls.
std::wstring widen_utf8(std::string_view text);
std::string narrow_to_utf8(std::wstring_view text);
#endif

}  // namespace vexo
