/*
 * Appends timestamped lines to one log file in a directory that is fixed once. Until set_log_dir
 * runs, write_log drops every line. Each line opens the file in append mode, writes, and closes it
 * again, so no handle is held between calls. set_log_dir stores the path inside call_once and then
 * sets an atomic flag. Readers check the flag before touching the path, which is never written
 * again.
 */
#include "common/log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vexo {
namespace {

// Written once during setup before any background task starts; readers only check it.
std::filesystem::path g_log_dir;
std::atomic<bool> g_log_dir_set{false};
std::once_flag g_log_dir_once;

void append_line(const std::filesystem::path& file, const std::string& line) {
#ifdef _WIN32
  // FILE_APPEND_DATA puts every write at the current end of the file. The share flags let other
  // handles read, write or delete the file meanwhile.
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    DWORD wrote = 0;
    // A write that fails or writes nothing ends the loop, and the rest of the line is dropped
    // without a report.
    if (!WriteFile(h, p, static_cast<DWORD>(left), &wrote, nullptr) || wrote == 0) break;
    p += wrote;
    left -= wrote;
  }
  CloseHandle(h);
#else
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
#endif
}

}  // namespace

unsigned long long unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives a negative count, which is returned as 0.
  return secs < 0 ? 0ULL : static_cast<unsigned long long>(secs);
}

std::string format_log_line(unsigned long long unix_seconds, std::string_view level,
                            std::string_view message) {
  std::string line = std::to_string(unix_seconds);
  line += " [";
  line += level;
  line += "] ";
  // Line breaks in the message become spaces, so each call yields exactly one line: "a\nb" is
  // logged as "a b".
  for (char c : message) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  return line;
}

const std::filesystem::path& set_log_dir(const std::filesystem::path& dir) {
  std::call_once(g_log_dir_once, [&] {
    g_log_dir = dir;
    // The flag is stored after the path, so a reader that sees true also sees the finished path.
    g_log_dir_set.store(true);
  });
  return g_log_dir;
}

std::optional<std::filesystem::path> log_dir() {
  if (!g_log_dir_set.load()) return std::nullopt;
  return g_log_dir;
}

void write_log(std::string_view level, std::string_view message) {
  if (!g_log_dir_set.load()) return;
  append_line(g_log_dir / kLogFileName, format_log_line(unix_seconds_now(), level, message));
}

}  // namespace vexo
