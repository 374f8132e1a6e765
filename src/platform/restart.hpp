#pragma once
// Starting the program again after an update. The old process first ends as it always does
// (windows closed, web profile written, single-instance endpoint released), then starts the new
// version with nothing of its own but the standard descriptors and waits until that version
// says it came up. A version that ends before that, cannot be started, or stays silent past the
// limit is replaced by the old program file, which was held open meanwhile, and the old program
// is started again.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/updater_settings.hpp"

namespace vexo::platform {

// The program file as it was before an update was renamed over it. Held open, so its bytes
// outlive the rename and nothing of it stays on disk; put_back() writes them back into place.
class PreviousProgram {
 public:
  static std::expected<PreviousProgram, std::string> hold(const std::filesystem::path& executable);
  PreviousProgram(PreviousProgram&& other) noexcept;
  PreviousProgram& operator=(PreviousProgram&& other) noexcept;
  PreviousProgram(const PreviousProgram&) = delete;
  PreviousProgram& operator=(const PreviousProgram&) = delete;
  ~PreviousProgram();

  const std::filesystem::path& executable() const { return executable_; }
  // The old bytes and mode in a new file beside the executable (".<name>.previous-XXXXXX"),
  // renamed over it: the path names the new version or the old one, never a partial file.
  std::expected<void, std::string> put_back() const;

 private:
  PreviousProgram(std::filesystem::path executable, int fd) : executable_(std::move(executable)), fd_(fd) {}
  std::filesystem::path executable_;
  int fd_ = -1;
};

// What an installed update leaves to the program.
struct InstalledUpdate {
  // Windows: the installer runs and takes over; the program ends through its ordinary end.
  bool installer_started = false;
  // Linux: the new version is in place; the old one is held for a rollback.
  std::optional<PreviousProgram> previous;
  std::chrono::milliseconds start_limit = kDefaultUpdateStartLimit;
};

// Why a new version was rolled back, and how far putting the old one back got.
struct Rollback {
  std::string reason;                 // "it ended with exit code 3 before it came up", ...
  std::optional<std::string> put_back_error;  // the old file could not be put back
};

// What a restart does once the event loop has ended. Without `previous` the program is only
// started again.
struct RestartPlan {
  std::optional<PreviousProgram> previous;
  std::chrono::milliseconds start_limit = kDefaultUpdateStartLimit;
  std::function<void()> on_came_up;
  // Before the old program is started again (not when it could not be put back).
  std::function<void(const Rollback&)> on_rolled_back;
  // The program (new, or old after a rollback) could not be started; nothing runs any more.
  std::function<void(const std::string&)> on_start_failed;
};

// Starts `executable` with `args`, closing every descriptor above 2 in the child and with the
// default signal handling, in a session of its own. `came_up_file`, when set, is handed to the
// new process, which creates it once it has come up. Returns the process id.
std::expected<int, std::string> start_program(const std::filesystem::path& executable,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& came_up_file = {});

// Carries out `plan` for `executable`; `signal_dir` is a folder only this user can write.
// Returns when the new version came up, or after the rollback.
void restart_program(RestartPlan plan, const std::filesystem::path& executable, const std::vector<std::string>& args,
                     const std::filesystem::path& signal_dir);

// In a process started by restart_program: takes the request to say that it came up out of the
// environment (called once, early, before other threads run), and says it (after setup).
void take_came_up_request();
void announce_came_up();

}  // namespace vexo::platform
