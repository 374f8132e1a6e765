// The program started as a user starts it: one instance, its log and diagnostics files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/require_service.hpp"
#include "text_files.hpp"

// Declared here so start_program can copy the test's own environment into the child's.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using vexo::testing::count_of;
using vexo::testing::slurp;

// Holds a temporary home named from the tag and this test process's id. It is wiped before it is
// created, so leftovers from an earlier run with the same id are not reused, and it is removed
// again in the destructor.
struct Home {
  fs::path root;
  explicit Home(const std::string& tag) {
    root = fs::temp_directory_path() / ("vexo-program-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Home() { fs::remove_all(root); }
  // This matches where the program writes its logs only when the program was given root/"data" as
  // its data home.
  fs::path logs() const { return root / "data" / "pl.orvelgreymantle.vexocontrol" / "logs"; }
};

// Starts the program with its own home; stdout/stderr go to a file in that home.
pid_t start_program(const fs::path& home, const std::string& data_home, std::string config_home = {}) {
  if (config_home.empty()) config_home = (home / "config").string();
  std::vector<std::string> env;
  // Copies every variable except HOME and any XDG_ variable, so the child sees only this test's
  // directories. rfind(prefix, 0) == 0 is a prefix test.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + config_home);
  env.push_back("XDG_DATA_HOME=" + data_home);
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  std::vector<char*> envp;
  // These pointers point into the strings in env, so env must stay alive until posix_spawn has
  // returned.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = (home / "program.out").string();
  // The output is appended, so the restarts in the first test all collect in one program.out.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // This must come after the open action, because actions run in order: stderr then shares the
  // file just opened as stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = VEXO_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, so any nonzero rc is reported
  // as -1.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for a child to end; nullopt when it is still running at the limit.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // The child is polled without blocking. A child killed by a signal maps to 128 plus the
    // signal, as shells do; for example, SIGKILL (9) gives 137.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is checked before the deadline, so a condition that is already true succeeds
    // even when the limit is zero.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void stop(pid_t pid) {
  // After the kill, wait_exit reaps the child so it does not stay a zombie.
  kill(pid, SIGKILL);
  wait_exit(pid, std::chrono::seconds(10));
}

}  // namespace

TEST(Program, OneInstanceLogsAndDiagnostics) {
  VEXO_REQUIRE_SERVICE(getenv("DISPLAY"), "no X display (run through scripts/test.sh)");
  Home home("single");
  std::string data = (home.root / "data").string();
  pid_t first = start_program(home.root, data);
  ASSERT_GT(first, 0);
  fs::path log = home.logs() / "vexo-control-desktop.log";
  ASSERT_TRUE(wait_for([&] { return slurp(log).find("Uruchomiono aplikację desktopową") != std::string::npos; },
                       std::chrono::seconds(60)))
      << slurp(home.root / "program.out");

  std::string diag = slurp(home.logs() / "desktop-diagnostics.txt");
  // The file must hold exactly six newline-terminated lines. The prefix check fixes the first five
  // and the start of the sixth, whose timestamp value varies.
  EXPECT_EQ(count_of(diag, "\n"), 6u);
  EXPECT_EQ(diag.rfind("Vexo Orvel Desktop diagnostics\nversion=2.0.7\nplatform=linux\narch=x86_64\n"
                       "app_url=https://panel.vexo.test/login\nstarted_at_unix=", 0), 0u) << diag;

  // The second launch hands over and ends with 0, writing nothing of its own.
  pid_t second = start_program(home.root, data);
  ASSERT_GT(second, 0);
  auto code = wait_exit(second, std::chrono::seconds(30));
  ASSERT_TRUE(code) << "the second launch kept running";
  EXPECT_EQ(*code, 0);
  // This line is written by the first instance, not the second, so it may appear only after the
  // second has exited.
  ASSERT_TRUE(wait_for([&] { return count_of(slurp(log), "Przechwycono próbę uruchomienia drugiej instancji") == 1; },
                       std::chrono::seconds(10)));
  std::string text = slurp(log);
  EXPECT_EQ(count_of(text, "Uruchomiono aplikację desktopową"), 1u);
  // With WNOHANG, waitpid returns 0 only while the child is still running.
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first instance must keep running";
  stop(first);

  // Starting again: the diagnostics are rewritten, the log keeps growing.
  pid_t again = start_program(home.root, data);
  // Two start lines mean the new instance wrote to the same log after the first one was killed.
  ASSERT_TRUE(wait_for([&] { return count_of(slurp(log), "Uruchomiono aplikację desktopową") == 2; },
                       std::chrono::seconds(60)));
  EXPECT_EQ(count_of(slurp(home.logs() / "desktop-diagnostics.txt"), "\n"), 6u);
  // The earlier text must be a prefix of the new text, which shows the log is appended to, not
  // truncated.
  EXPECT_EQ(slurp(log).rfind(text, 0), 0u);
  stop(again);
}

TEST(Program, LogDirectoryThatCannotBeCreatedStopsSetup) {
  VEXO_REQUIRE_SERVICE(getenv("DISPLAY"), "no X display (run through scripts/test.sh)");
  Home home("nolog");
  // The data folder is a file: the log directory cannot be created.
  std::ofstream(home.root / "data-file") << "x";
  pid_t pid = start_program(home.root, (home.root / "data-file").string());
  auto code = wait_exit(pid, std::chrono::seconds(60));
  ASSERT_TRUE(code) << "setup must fail and end the program";
  EXPECT_NE(*code, 0);
  EXPECT_FALSE(fs::exists(home.root / "data-file" / "pl.orvelgreymantle.vexocontrol"));
  // "Not a directory" is the ENOTDIR message, and it appears in the combined stdout and stderr
  // file.
  EXPECT_NE(slurp(home.root / "program.out").find("Not a directory"), std::string::npos)
      << slurp(home.root / "program.out");
}

TEST(Program, ApplicationDirectoryThatCannotBeCreatedStopsSetupAfterTheStartLine) {
  VEXO_REQUIRE_SERVICE(getenv("DISPLAY"), "no X display (run through scripts/test.sh)");
  Home home("noappdir");
  std::ofstream(home.root / "config-file") << "x";
  // The data home is valid, so the log can be created, while the config home is a file.
  pid_t pid = start_program(home.root, (home.root / "data").string(), (home.root / "config-file").string());
  auto code = wait_exit(pid, std::chrono::seconds(60));
  ASSERT_TRUE(code) << "setup must fail and end the program";
  EXPECT_NE(*code, 0);
  std::string log = slurp(home.logs() / "vexo-control-desktop.log");
  // The log holds only the start line, which shows it was written before the failure in setting up
  // the application directory.
  EXPECT_EQ(count_of(log, "\n"), 1u) << log;
  EXPECT_NE(log.find("[INFO] Uruchomiono aplikację desktopową"), std::string::npos);
}
