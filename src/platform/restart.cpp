/*
 * Manages restarting the program after an update and rolling it back if the new version fails.
 * PreviousProgram holds the old program file under a hidden name beside the executable, either as
 * a hard link or as a copy, and keeps it open and flock-locked. restart_program spawns the new
 * version with a signal-file path in the environment. It then polls until that file appears, the
 * child ends, or start_limit passes. On failure it calls put_back and starts the old program. In
 * the child, take_came_up_request and announce_came_up pass the signal back through the same
 * environment variable and a process-wide flag.
 */
#include "platform/restart.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "common/system_text.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// start_program copies the child's environment from this, leaving out any existing came-up entry.
extern char** environ;
#endif

namespace vexo::platform {
namespace {

// Process-wide flag: announce_came_up sets it and has_come_up reads it.
std::atomic<bool>& came_up_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

#ifndef _WIN32
constexpr std::string_view kCameUpVariable = "VEXO_UPDATE_CAME_UP";

// Filled once by take_came_up_request and emptied by announce_came_up, so at most one signal file
// is created.
std::string& came_up_file() {
  static std::string path;
  return path;
}

// The rename is durable once the folder is.
void sync_folder(const std::filesystem::path& dir) {
  // The fsync result is ignored, and a folder that cannot be opened is skipped.
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Six letters or digits, as mkostemp would pick them.
std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // sizeof counts the terminating NUL, so 63 - 2 gives indices 0..61, one for each of the 62
  // letters and digits.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string out(6, '0');
  for (char& c : out) c = kChars[pick(random)];
  return out;
}

// The caller owns fd and must close it.
struct KeptCopy {
  std::string path;
  int fd;  // open for writing
};

// The bytes and permission bits of the open file `from` in a new durable file beside
// `executable`, named as kept files are. Leaves nothing behind when it fails.
std::expected<KeptCopy, std::string> copy_beside(int from, const std::filesystem::path& executable) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return std::unexpected(errno_text(errno));
  // mkostemp replaces the trailing XXXXXX inside name's buffer, so afterwards name holds the real
  // path of the created file.
  std::string name = hidden_prefix_beside(executable, kKeptProgramInfix) + "XXXXXX";
  int out = ::mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) return std::unexpected(errno_text(errno));
  // errno is captured by the caller before close and unlink can change it.
  auto fail = [&](int code) {
    ::close(out);
    ::unlink(name.c_str());
    return std::unexpected(errno_text(code));
  };
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    // pread reads from an explicit offset, so the copy starts at byte 0 whatever the descriptor's
    // current position is.
    ssize_t n = ::pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    // Inner loop for short writes: it continues from `done` until all n bytes read are written.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      done += w;
    }
    at += n;
  }
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits. The
  // fsync puts the bytes on disk before the file can be renamed over the executable.
  if (::fchmod(out, st.st_mode & 07777) != 0 || ::fsync(out) != 0) return fail(errno);
  return KeptCopy{name, out};
}

// Maps a waitpid status to Rollback's reason, e.g. exit(3) gives "it ended with exit code 3 before
// it came up".
std::string ended_text(int status) {
  if (WIFEXITED(status)) return "it ended with exit code " + std::to_string(WEXITSTATUS(status)) + " before it came up";
  if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status)) + " before it came up";
  return "it ended before it came up";
}
#endif

}  // namespace

#ifdef _WIN32

// On Windows, keeping and putting back always fail with this text, and restart_program only
// reports that it cannot start.
std::expected<PreviousProgram, std::string> PreviousProgram::keep(const std::filesystem::path&) {
  return std::unexpected(std::string("the installer replaces the program on this system"));
}
std::expected<PreviousProgram, std::string> PreviousProgram::keep_copy(const std::filesystem::path& executable) {
  return keep(executable);
}
PreviousProgram::PreviousProgram(PreviousProgram&& other) noexcept
    : executable_(std::move(other.executable_)), kept_(std::move(other.kept_)), fd_(std::exchange(other.fd_, -1)) {}
PreviousProgram& PreviousProgram::operator=(PreviousProgram&& other) noexcept {
  executable_ = std::move(other.executable_);
  kept_ = std::move(other.kept_);
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}
PreviousProgram::~PreviousProgram() = default;
std::expected<void, std::string> PreviousProgram::put_back() {
  return std::unexpected(std::string("the installer replaces the program on this system"));
}
void PreviousProgram::discard() {}
std::expected<int, std::string> start_program(const std::filesystem::path&, const std::vector<std::string>&,
                                              const std::optional<std::filesystem::path>&) {
  return std::unexpected(std::string("the program is started again by its installer on this system"));
}
void restart_program(RestartPlan plan, const std::filesystem::path&, const std::vector<std::string>&,
                     const std::filesystem::path&) {
  if (plan.on_start_failed) plan.on_start_failed("the program is started again by its installer on this system");
}
void take_came_up_request() {}
// Windows has no signal file; only the flag read by has_come_up is set.
void announce_came_up() { came_up_flag().store(true); }

#else

// Tries up to 100 random hidden names for a hard link. EEXIST means the name was taken and a new
// one is drawn; any other link error stops the loop and the function falls back to a copy.
std::expected<PreviousProgram, std::string> PreviousProgram::keep(const std::filesystem::path& executable) {
  const std::string target = path_to_utf8(executable);
  const std::string prefix = hidden_prefix_beside(executable, kKeptProgramInfix);
  int link_error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + random_suffix();
    if (::link(executable.c_str(), name.c_str()) != 0) {
      if (errno == EEXIST) continue;
      link_error = errno;
      break;
    }
    // If the open or the non-blocking exclusive lock fails, the new name is unlinked again, so
    // nothing is left.
    int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      if (fd >= 0) ::close(fd);
      ::unlink(name.c_str());
      return std::unexpected("cannot keep the previous " + target + ": " + errno_text(code));
    }
    // Syncing the folder makes the new name survive a crash.
    sync_folder(executable.parent_path());
    return PreviousProgram(executable, name, fd);
  }
  // If all 100 attempts hit EEXIST, link_error is still 0, so EEXIST is reported.
  if (link_error == 0) link_error = EEXIST;
  // No second names on this file system (or none left): a copy needs the room, and without it
  // nothing is replaced.
  auto copy = keep_copy(executable);
  if (!copy)
    return std::unexpected(copy.error() + " (a second name could not be made either: " + errno_text(link_error) + ")");
  return copy;
}

std::expected<PreviousProgram, std::string> PreviousProgram::keep_copy(const std::filesystem::path& executable) {
  // The source is closed whether or not copy_beside succeeds.
  int from = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return std::unexpected("cannot keep the previous " + path_to_utf8(executable) + ": " + errno_text(errno));
  auto copy = copy_beside(from, executable);
  ::close(from);
  if (!copy) return std::unexpected("cannot keep the previous " + path_to_utf8(executable) + ": " + copy.error());
  // The lock is taken on the copy's own descriptor, which becomes fd_ and holds the lock for the
  // object's life.
  if (::flock(copy->fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(copy->fd);
    ::unlink(copy->path.c_str());
    return std::unexpected("cannot keep the previous " + path_to_utf8(executable) + ": " + errno_text(code));
  }
  sync_folder(executable.parent_path());
  return PreviousProgram(executable, copy->path, copy->fd);
}

PreviousProgram::PreviousProgram(PreviousProgram&& other) noexcept
    : executable_(std::move(other.executable_)), kept_(std::move(other.kept_)), fd_(std::exchange(other.fd_, -1)) {}

// The guard keeps self-assignment from closing the descriptor it would then keep.
PreviousProgram& PreviousProgram::operator=(PreviousProgram&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    executable_ = std::move(other.executable_);
    kept_ = std::move(other.kept_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing fd_ releases the flock; the kept file itself stays on disk.
PreviousProgram::~PreviousProgram() {
  if (fd_ >= 0) ::close(fd_);
}

// Compares device and inode of the kept name (lstat, so a symlink placed there does not match)
// with the held descriptor.
bool PreviousProgram::still_named() const {
  struct stat named {}, held {};
  return !kept_.empty() && fd_ >= 0 && ::lstat(kept_.c_str(), &named) == 0 && ::fstat(fd_, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

std::expected<void, std::string> PreviousProgram::put_back() {
  const std::string target = path_to_utf8(executable_);
  // After a successful put_back or discard, fd_ is -1 and kept_ is empty, so a second call ends
  // here.
  if (fd_ < 0 || kept_.empty()) return std::unexpected("cannot put back " + target + ": nothing was kept");
  std::filesystem::path from = kept_;
  if (!still_named()) {
    // Someone removed or replaced the kept name; the open file still has the old bytes.
    auto copy = copy_beside(fd_, executable_);
    if (!copy) return std::unexpected("cannot put back " + target + ": " + copy.error());
    ::close(copy->fd);
    from = copy->path;
  }
  // rename swaps the file atomically. On failure only a temporary copy is removed; kept_ stays
  // named and held, so the call can be repeated.
  if (::rename(from.c_str(), executable_.c_str()) != 0) {
    const int code = errno;
    if (from != kept_) ::unlink(from.c_str());
    return std::unexpected("cannot put back " + target + ": " + errno_text(code));
  }
  sync_folder(executable_.parent_path());
  // kept_ now names nothing of ours; it is the executable's path after the rename, so clearing it
  // keeps discard from unlinking anything.
  kept_.clear();
  ::close(std::exchange(fd_, -1));
  return {};
}

void PreviousProgram::discard() {
  // Unlinks only when kept_ still names the held file, so a file that replaced it under that name
  // is left alone.
  if (still_named()) {
    ::unlink(kept_.c_str());
    sync_folder(executable_.parent_path());
  }
  kept_.clear();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<int, std::string> start_program(const std::filesystem::path& executable,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& came_up) {
  // argv[0] is the executable path, and posix_spawn also uses it as the file to run.
  std::vector<std::string> argv_text{executable.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  const std::string prefix = std::string(kCameUpVariable) + "=";
  // Drops every inherited VEXO_UPDATE_CAME_UP entry, so a start without came_up hands the child
  // none.
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) env_text.emplace_back(*e);
  if (came_up) env_text.push_back(prefix + came_up->string());
  // These char* point into argv_text and env_text, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv, envp;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // The posix_spawn setup functions return the error number instead of setting errno.
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(errno_text(rc));
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(errno_text(rc));
  }
  // Nothing of this process goes over: not its descriptors (the web engine's helpers would live
  // on through them), not its blocked or handled signals, not its session.
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Every catchable signal is reset to its default action; SIGKILL and SIGSTOP cannot be set and
  // are left out.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, argv_text[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  // Both objects are destroyed whatever rc is.
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(errno_text(rc));
  return static_cast<int>(pid);
}

void restart_program(RestartPlan plan, const std::filesystem::path& executable, const std::vector<std::string>& args,
                     const std::filesystem::path& signal_dir) {
  // Starts without a signal file and reports failure only through on_start_failed, if it is set.
  auto start_again = [&] {
    if (auto started = start_program(executable, args); !started && plan.on_start_failed)
      plan.on_start_failed(path_to_utf8(executable) + " could not be started: " + started.error());
  };
  // Without a kept program there is nothing to roll back to, so the program is only started.
  if (!plan.previous) return start_again();

  // A stale file of the same name is removed first, so it cannot count as a came-up signal.
  const auto signal = signal_dir / ("came-up-" + std::to_string(::getpid()));
  std::error_code ignored;
  std::filesystem::remove(signal, ignored);
  std::string reason;
  auto started = start_program(executable, args, signal);
  if (!started) {
    reason = "it could not be started: " + started.error();
  } else {
    const pid_t pid = *started;
    const auto deadline = std::chrono::steady_clock::now() + plan.start_limit;
    for (;;) {
      int status = 0;
      // WNOHANG returns 0 while the child runs. The signal file is checked before `ended`, so a
      // child that signalled and then exited still counts as up.
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (std::filesystem::exists(signal, ignored)) {
        std::filesystem::remove(signal, ignored);
        // Proved itself: the old program is no longer needed.
        plan.previous->discard();
        if (plan.on_came_up) plan.on_came_up();
        return;
      }
      // This also reaps the child; its status becomes the rollback reason.
      if (ended == pid) {
        reason = ended_text(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        // It must let go of the single-instance lock before the old program starts again.
        ::kill(pid, SIGKILL);
        // Blocking waitpid, retried on EINTR, reaps the killed child before the signal file is
        // removed and the rollback begins.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::filesystem::remove(signal, ignored);
        // e.g. a limit of 20000 ms gives "it did not come up within 20000 ms".
        reason = "it did not come up within " + std::to_string(plan.start_limit.count()) + " ms";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Rollback rollback{reason, std::nullopt};
  if (auto back = plan.previous->put_back(); !back) rollback.put_back_error = back.error();
  if (plan.on_rolled_back) plan.on_rolled_back(rollback);
  // If put_back failed, no program is started and on_start_failed is not called.
  if (!rollback.put_back_error) start_again();
}

void take_came_up_request() {
  const std::string name(kCameUpVariable);
  if (const char* path = std::getenv(name.c_str())) {
    came_up_file() = path;
    // Not handed on to the web engine's helpers or to a later restart.
    ::unsetenv(name.c_str());
  }
}

void announce_came_up() {
  came_up_flag().store(true);
  // The exchange empties the stored path, so only the first call creates a file.
  std::string path = std::exchange(came_up_file(), std::string());
  if (path.empty()) return;
  // O_EXCL with O_NOFOLLOW creates a new empty file and never follows a symlink; the file's
  // existence alone is the signal.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

#endif

std::string hidden_prefix_beside(const std::filesystem::path& executable, std::string_view infix) {
  // e.g. /opt/app/vexo with ".previous-" gives "/opt/app/.vexo.previous-".
  return (executable.parent_path() / ("." + executable.filename().string() + std::string(infix))).string();
}

std::string abandon_restart(RestartPlan& plan, std::string why) {
  if (!plan.previous) return why;
  // put_back is tried once, and its outcome is added to `why`.
  if (auto back = plan.previous->put_back(); !back) return why + "; the previous program could not be put back: " + back.error();
  return why + "; the previous program was put back";
}

bool has_come_up() { return came_up_flag().load(); }

}  // namespace vexo::platform
