#pragma once
// Starting the program again after an update. The old process first ends as it always does
// (windows closed, web profile written, single-instance endpoint released), then starts the new
// version with nothing of its own but the standard descriptors and waits until that version
// says it came up. A version that ends before that, cannot be started, or stays silent past the
// limit is replaced by the old program file, kept beside it meanwhile, and the old program is
// started again.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/updater_settings.hpp"

namespace vexo::platform {

// The name part of the file that keeps the old program during an update:
// "." + the program's name + ".previous-" + six letters or digits.
inline constexpr std::string_view kKeptProgramInfix = ".previous-";

// "." + the program's name + `infix`, in the program's folder: how the hidden files that an
// update makes beside the program begin (six letters or digits follow). Whoever makes them and
// whoever removes leftovers read the names from here.
std::string hidden_prefix_beside(const std::filesystem::path& executable, std::string_view infix);

// The program file as it was before an update was renamed over it, kept on disk beside it under
// a name of its own until the new version has come up: a second name of the same file where the
// file system has them (no room needed, and it survives any kill of this process), else a copy.
// Locked while this object lives, so that removing leftovers never takes it.
class PreviousProgram {
 public:
  // Fails, touching nothing, when neither a second name nor a copy can be made.
  static std::expected<PreviousProgram, std::string> keep(const std::filesystem::path& executable);
  // The copy alone: what keep() makes where the file system has no hard links.
  static std::expected<PreviousProgram, std::string> keep_copy(const std::filesystem::path& executable);
  PreviousProgram(PreviousProgram&& other) noexcept;
  PreviousProgram& operator=(PreviousProgram&& other) noexcept;
  PreviousProgram(const PreviousProgram&) = delete;
  PreviousProgram& operator=(const PreviousProgram&) = delete;
  // Lets go of the lock; the kept file stays (the program file may hold a version that has not
  // proved itself).
  ~PreviousProgram();

  const std::filesystem::path& executable() const { return executable_; }
  // Empty once put back or discarded.
  const std::filesystem::path& kept() const { return kept_; }
  // Renames the kept file over the executable: no room needed, and the path names the new
  // version or the old one, never a partial file. Should the kept name have gone meanwhile, the
  // old bytes are written back from the open file instead.
  std::expected<void, std::string> put_back();
  // The new version came up, or was never put in place: the kept file goes.
  void discard();

 private:
  PreviousProgram(std::filesystem::path executable, std::filesystem::path kept, int fd)
      : executable_(std::move(executable)), kept_(std::move(kept)), fd_(fd) {}
  // The kept name still names the file this object holds open.
  bool still_named() const;
  std::filesystem::path executable_;
  std::filesystem::path kept_;
  int fd_ = -1;
};

// What an installed update leaves to the program.
struct InstalledUpdate {
  // Windows: the installer runs and takes over; the program ends through its ordinary end.
  bool installer_started = false;
  // Linux: the new version is in place; the old one is kept beside it for a rollback.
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

// The plan will not be carried out (no event loop, a restart already under way): the old program
// goes back in place. `why`, with what became of the old program added.
std::string abandon_restart(RestartPlan& plan, std::string why);

// In a process started by restart_program: takes the request to say that it came up out of the
// environment (called once, early, before other threads run), and says it (after setup, or when
// it handed its arguments to an instance of this program that was already running).
void take_came_up_request();
void announce_came_up();
// True once this process has come up; only then may it remove what an update left beside it.
bool has_come_up();

}  // namespace vexo::platform
