#pragma once
// Replacing a small file so that a crash, a full disk or a power cut at any moment leaves either
// the old contents or the new ones, whole: the bytes go to a temporary file in the same folder,
// are flushed to the disk, and the temporary file is then renamed over the old one in one step.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace vexo {

// The file-system steps, one function each, so tests can make any of them fail.
struct AtomicFileOps {
  // Creates or truncates the file and writes all of the bytes.
  std::function<std::error_code(const std::filesystem::path& path, std::string_view bytes)> write;
  // Flushes the file's data to the disk.
  std::function<std::error_code(const std::filesystem::path& path)> flush;
  // Puts `from` in place of `to` in one step; an existing `to` is replaced, never removed first.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> replace;
  // Removes a temporary file left by a failed write; failures are ignored.
  std::function<void(const std::filesystem::path& path)> discard;
};
AtomicFileOps real_atomic_file_ops();
// The same steps without waiting for the disk. A crash or kill of the program still leaves the
// old contents or the new ones, whole; a power cut may lose the latest write (or, on some file
// systems, leave a file that reads as empty). For small files rewritten often on the event-loop
// thread, where each flush would hold it for milliseconds.
AtomicFileOps unflushed_atomic_file_ops();

enum class AtomicWriteStep { Write, Flush, Replace };

struct AtomicWriteError {
  AtomicWriteStep step;
  std::error_code code;
  // The system's text for `code`, as UTF-8.
  std::string text() const;
};

// `temp` must be in the same folder as `path`. On failure the temporary file is removed and
// `path` is as it was.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& path,
                                                            const std::filesystem::path& temp,
                                                            std::string_view bytes,
                                                            const AtomicFileOps& ops = real_atomic_file_ops());

// "<path>.tmp", beside the file.
std::filesystem::path default_temp_path(const std::filesystem::path& path);

}  // namespace vexo
