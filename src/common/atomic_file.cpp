/*
 * Provides the platform code behind write_file_atomically's four steps: write the bytes into a
 * temporary file, flush that file to the disk, rename it over the target, and delete it after a
 * failure. real_atomic_file_ops bundles the flushing versions. unflushed_atomic_file_ops swaps in
 * a flush that does nothing and a rename that neither writes through nor syncs the folder.
 * write_file_atomically runs the steps in that order and stops at the first error code. Each step
 * opens and closes its own handle, so the steps share nothing but the paths.
 */
#include "common/atomic_file.hpp"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/system_text.hpp"
#include "common/text.hpp"

namespace vexo {
namespace fs = std::filesystem;
namespace {

#ifdef _WIN32
// The Win32 code goes in the system category, so error_code_text reads it through the system's
// wide texts rather than the library's.
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

std::error_code write_all(const fs::path& path, std::string_view bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  while (!bytes.empty()) {
    // WriteFile takes a DWORD count, so a larger buffer goes in chunks of at most 0x40000000
    // bytes. For example, three times that size takes three calls.
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data(), chunk, &wrote, nullptr)) {
      ec = last_error();
      break;
    }
    // WriteFile may write fewer bytes than asked. Only the bytes it reports are dropped, and the
    // loop writes the rest.
    bytes.remove_prefix(wrote);
  }
  // The handle is closed even after a failed write. A close failure is reported only when every
  // write succeeded, so the first error is the one returned.
  if (!CloseHandle(h) && !ec) ec = last_error();
  return ec;
}

std::error_code flush_file(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  if (!FlushFileBuffers(h)) ec = last_error();
  CloseHandle(h);
  return ec;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  // One step, no moment without the file; write-through so the rename is on the disk on return.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

// Same single-step move, but without MOVEFILE_WRITE_THROUGH, so the call can return before the
// rename reaches the disk.
std::error_code replace_file_unflushed(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

// The result is ignored, because discard also runs when the write step never created the file.
void discard_file(const fs::path& path) { DeleteFileW(path.c_str()); }
#else
std::error_code errno_error(int err) { return {err, std::generic_category()}; }

std::error_code write_all(const fs::path& path, std::string_view bytes) {
  // O_TRUNC makes a temporary file left by an earlier failed run start empty. The 0666 mode is
  // narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error(errno);
  std::error_code ec;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A write interrupted by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      ec = errno_error(errno);
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // As on Windows, a close error counts only when no write failed first.
  if (::close(fd) != 0 && !ec) ec = errno_error(errno);
  return ec;
}

std::error_code flush_file(const fs::path& path) {
  // Read-only is enough for fsync, and works whatever mode the umask gave the file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  std::error_code ec;
  if (::fsync(fd) != 0) ec = errno_error(errno);
  ::close(fd);
  return ec;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
  // Make the new directory entry durable too. The file is already in place, so a folder that
  // cannot be synced (some file systems refuse) does not undo the write.
  fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  return {};
}

std::error_code replace_file_unflushed(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
  return {};
}

void discard_file(const fs::path& path) { (void)::unlink(path.c_str()); }
#endif

// Stands in for flush in the unflushed set. It succeeds at once, so write_file_atomically goes
// straight on to the rename.
std::error_code no_flush(const fs::path&) { return {}; }

}  // namespace

// The members are listed in AtomicFileOps field order: write, flush, replace, discard.
AtomicFileOps real_atomic_file_ops() { return AtomicFileOps{write_all, flush_file, replace_file, discard_file}; }
AtomicFileOps unflushed_atomic_file_ops() {
  return AtomicFileOps{write_all, no_flush, replace_file_unflushed, discard_file};
}

std::string AtomicWriteError::text() const { return error_code_text(code); }

fs::path default_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp += ".tmp";
  return temp;
}

std::expected<void, AtomicWriteError> write_file_atomically(const fs::path& path, const fs::path& temp,
                                                            std::string_view bytes, const AtomicFileOps& ops) {
  // Every failed step goes through here, so the temporary file is removed before the error is
  // returned. The target is untouched, because replace is the last step.
  auto fail = [&](AtomicWriteStep step, std::error_code ec) -> std::expected<void, AtomicWriteError> {
    ops.discard(temp);
    return std::unexpected(AtomicWriteError{step, ec});
  };
  // Flush must come before replace. With the flushing ops, the new name then never points at bytes
  // that are still only in a cache.
  if (auto ec = ops.write(temp, bytes)) return fail(AtomicWriteStep::Write, ec);
  if (auto ec = ops.flush(temp)) return fail(AtomicWriteStep::Flush, ec);
  if (auto ec = ops.replace(temp, path)) return fail(AtomicWriteStep::Replace, ec);
  return {};
}

}  // namespace vexo
