// The installation's file work through the same functions the program uses: the installer's
// folder and file (their Windows forms are compile-checked; here the same rules hold), the old
// program kept for a rollback, and the start of a program that inherits nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/system_text.hpp"
#include "platform/restart.hpp"
#include "platform/updater.hpp"
#include "support/require_service.hpp"
#include "text_files.hpp"

namespace fs = std::filesystem;
using namespace vexo::platform;
using vexo::testing::slurp;

namespace {

struct TempDir {
  TempDir() : path(fs::temp_directory_path() / ("vexo-install-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(path), {})); }
  fs::path path;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(InstallerFiles, TheFolderHasAnUnguessableNameAndMustBeNew) {
  TempDir temp;
  std::set<std::string> names;
  for (int i = 0; i < 64; ++i) names.insert(installer_folder_name());
  EXPECT_EQ(names.size(), 64u);
  for (const auto& name : names) {
    ASSERT_EQ(name.size(), std::string("vexo-update-").size() + 32) << name;
    EXPECT_TRUE(name.starts_with("vexo-update-")) << name;
  }

  const fs::path folder = temp.path / installer_folder_name();
  ASSERT_TRUE(create_new_folder(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  // Whatever is already there under that name is refused: a folder, a file, a link.
  std::ofstream(temp.path / "file") << "x";
  fs::create_symlink(folder, temp.path / "link");
  for (const char* taken : {"", "file", "link"}) {
    SCOPED_TRACE(taken);
    auto again = create_new_folder(*taken ? temp.path / taken : folder);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("File exists"), std::string::npos) << again.error();
  }
}

TEST(InstallerFiles, TheInstallerFileIsCreatedNewAndAnExistingOneIsLeftAlone) {
  TempDir temp;
  const fs::path path = temp.path / "update.exe";
  {
    auto file = PackageFile::create(path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(file->append("installer", 9));
    auto stream = file->read_back();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(file->keep());
  }
  EXPECT_EQ(slurp(path), "installer");

  // A file or a link someone put there first is neither overwritten nor followed nor removed.
  const fs::path elsewhere = temp.path / "elsewhere";
  std::ofstream(elsewhere) << "theirs";
  fs::create_symlink(elsewhere, temp.path / "linked.exe");
  for (const fs::path& taken : {path, temp.path / "linked.exe"}) {
    SCOPED_TRACE(taken.string());
    auto again = PackageFile::create(taken);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("File exists"), std::string::npos) << again.error();
  }
  EXPECT_EQ(slurp(path), "installer");
  EXPECT_EQ(slurp(elsewhere), "theirs");
  EXPECT_EQ(temp.entries(), 3u);
}

TEST(Rollback, TheOldProgramStaysOnDiskUntilTheNewOneCameUp) {
  TempDir temp;
  const fs::path exe = temp.path / "vexo-control-desktop";
  std::string old_bytes(300'000, '\0');
  for (size_t i = 0; i < old_bytes.size(); ++i) old_bytes[i] = static_cast<char>(i * 7);
  std::ofstream(exe, std::ios::binary) << old_bytes;
  ::chmod(exe.c_str(), 0751);
  auto install_new = [&] {
    auto package = PackageFile::beside(exe);
    ASSERT_TRUE(package);
    ASSERT_TRUE(package->append("new", 3));
    ASSERT_TRUE(package->replace(exe));
  };

  // A rollback: the kept file goes back in place.
  {
    auto previous = PreviousProgram::keep(exe);
    ASSERT_TRUE(previous) << previous.error();
    const fs::path kept = previous->kept();
    EXPECT_EQ(kept.parent_path(), temp.path);
    EXPECT_TRUE(kept.filename().string().starts_with(".vexo-control-desktop.previous-")) << kept;
    install_new();
    EXPECT_EQ(slurp(exe), "new");
    EXPECT_TRUE(slurp(kept) == old_bytes) << "the old program is on disk under a name of its own";
    EXPECT_EQ(mode_of(kept), 0751u);
    EXPECT_EQ(remove_kept_programs(exe), 0u) << "a waiting process's kept file is never taken";
    ASSERT_TRUE(previous->put_back());
    EXPECT_TRUE(slurp(exe) == old_bytes);
    EXPECT_EQ(mode_of(exe), 0751u);
    EXPECT_EQ(temp.entries(), 1u);
  }
  // The new version came up: the kept file goes, the new one stays.
  {
    auto previous = PreviousProgram::keep(exe);
    ASSERT_TRUE(previous) << previous.error();
    install_new();
    EXPECT_EQ(temp.entries(), 2u);
    previous->discard();
    EXPECT_EQ(slurp(exe), "new");
    EXPECT_EQ(temp.entries(), 1u);
  }
  // The kept name was removed by someone meanwhile: the bytes still held open are written back.
  std::ofstream(exe, std::ios::binary) << old_bytes;
  {
    auto previous = PreviousProgram::keep(exe);
    ASSERT_TRUE(previous) << previous.error();
    install_new();
    ASSERT_TRUE(fs::remove(previous->kept()));
    ASSERT_TRUE(previous->put_back());
    EXPECT_TRUE(slurp(exe) == old_bytes);
    EXPECT_EQ(mode_of(exe), 0751u);
    EXPECT_EQ(temp.entries(), 1u);
  }
  // A restart that cannot happen leaves the old program in place, not the unstarted new one.
  {
    auto previous = PreviousProgram::keep(exe);
    ASSERT_TRUE(previous) << previous.error();
    install_new();
    RestartPlan plan;
    plan.previous = std::move(*previous);
    EXPECT_EQ(abandon_restart(plan, "no event loop is running"), "no event loop is running; the previous program was put back");
    EXPECT_TRUE(slurp(exe) == old_bytes);
    EXPECT_EQ(temp.entries(), 1u);
  }
}

// A folder on a file system with no room for another copy of the program: the rollback needs
// none, and where a copy would be the only way to keep the old program, nothing is touched.
TEST(Rollback, KeepingTheOldProgramNeedsNoRoomAndACopyWithoutRoomTouchesNothing) {
  TempDir temp;
  const fs::path small = temp.path / "small";
  fs::create_directories(small);
  const bool mounted = ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  VEXO_REQUIRE_SERVICE(mounted, "cannot mount a small tmpfs here (needs root): " + vexo::errno_text(errno));
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const fs::path exe = small / "vexo-control-desktop";
  const std::string old_bytes(700 * 1024, 'o');
  std::ofstream(exe, std::ios::binary) << old_bytes;
  ::chmod(exe.c_str(), 0750);
  auto entries = [&] { return std::distance(fs::directory_iterator(small), {}); };

  // Without second names the copy would need the room that is not there.
  auto copy = PreviousProgram::keep_copy(exe);
  ASSERT_FALSE(copy);
  EXPECT_NE(copy.error().find("No space left on device"), std::string::npos) << copy.error();
  EXPECT_TRUE(slurp(exe) == old_bytes);
  EXPECT_EQ(entries(), 1) << "no partial copy left";

  auto previous = PreviousProgram::keep(exe);
  ASSERT_TRUE(previous) << previous.error();
  {
    auto package = PackageFile::beside(exe);
    ASSERT_TRUE(package) << package.error();
    ASSERT_TRUE(package->append("#!/bin/sh\nexit 3\n", 17));
    ASSERT_TRUE(package->replace(exe));
  }
  ASSERT_TRUE(previous->put_back());
  EXPECT_TRUE(slurp(exe) == old_bytes);
  EXPECT_EQ(mode_of(exe), 0750u);
  EXPECT_EQ(entries(), 1);
}

// What a process ended during its wait left is removed; nothing else is.
TEST(Rollback, OnlyKeptProgramsNoProcessHoldsAreRemoved) {
  TempDir temp;
  const fs::path exe = temp.path / "program";
  std::ofstream(exe) << "the program";
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(temp.path)) out.insert(entry.path().filename().string());
    return out;
  };
  auto touch = [&](const std::string& name) { std::ofstream(temp.path / name) << "not ours to remove"; };
  // Left alone: names not exactly the pattern, a folder, a link, a second name of another file,
  // another user's file, and the kept file of a process that still waits.
  for (const char* name : {".program.previous-abc12", ".program.previous-abc1234", ".program.previous-ab.123",
                           ".other.previous-abc123", "program.previous-abc123", ".program.update-abc123", "hard-original"})
    touch(name);
  fs::create_directory(temp.path / ".program.previous-dir123");
  fs::create_symlink(temp.path / "hard-original", temp.path / ".program.previous-lnk123");
  fs::create_hard_link(temp.path / "hard-original", temp.path / ".program.previous-hrd123");
  if (::geteuid() == 0) {
    touch(".program.previous-usr123");
    ASSERT_EQ(::chown((temp.path / ".program.previous-usr123").c_str(), 65534, 65534), 0);
  }
  auto waiting = PreviousProgram::keep(exe);
  ASSERT_TRUE(waiting) << waiting.error();
  {
    auto package = PackageFile::beside(exe);
    ASSERT_TRUE(package && package->append("the new program", 15) && package->replace(exe));
  }
  const std::set<std::string> kept = names();
  // Removed: a kept old program, and a second name of the program itself (a kill came before
  // the new file took the program's name).
  touch(".program.previous-old123");
  fs::create_hard_link(exe, temp.path / ".program.previous-ex1234");

  EXPECT_EQ(remove_kept_programs(exe), 2u);
  EXPECT_EQ(names(), kept);
  EXPECT_EQ(slurp(exe), "the new program");
  EXPECT_EQ(slurp(waiting->kept()), "the program");
}

// The started program gets the standard descriptors only, whatever this process holds open
// without close-on-exec, and runs in a session of its own.
TEST(Rollback, AStartedProgramInheritsNoDescriptorAboveTwo) {
  TempDir temp;
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);
  auto pid = start_program("/bin/sleep", {"30"});
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error();
  const fs::path proc = "/proc/" + std::to_string(*pid);
  // posix_spawn comes back once the new image runs, but its loader still opens the libraries
  // then: look once the program has reached its sleep, when it holds what it got and no more.
  auto asleep = [&] { return slurp(proc / "wchan").find("nanosleep") != std::string::npos; };
  for (int i = 0; i < 2000 && !asleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(asleep()) << "the started program never reached its sleep; wchan: " << slurp(proc / "wchan");
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc / "fd")) fds.insert(e.path().filename().string());
  const std::string stat = slurp(proc / "stat");
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  // Fields after the name: state, parent, process group, session.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  rest >> state >> parent >> group >> session;
  EXPECT_EQ(session, *pid) << "a session of its own";

  auto missing = start_program(temp.path / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}
