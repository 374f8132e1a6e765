// Self-update of the running program: a copy of the program in a folder of its own finds a
// newer release on a local HTTPS release server, refuses a package that does not verify, then
// installs a signed one over itself and starts again from the new file, leaving nothing of the
// old process behind. A signed version that does not come up is rolled back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support/https_panel.hpp"
#include "support/minisign_signer.hpp"
#include "support/require_service.hpp"
#include "text_files.hpp"

extern char** environ;

namespace fs = std::filesystem;
using vexo::testing::count_of;
using vexo::testing::HttpsPanel;
using vexo::testing::MinisignSigner;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;
using vexo::testing::slurp;

namespace {

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Processes whose program file is `exe`.
std::vector<pid_t> processes_of(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto target = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && target == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// The parent and the session of `pid` (0 when it is gone).
std::pair<pid_t, pid_t> parent_and_session(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  rest >> state >> parent >> group >> session;
  return {parent, session};
}

// Web-engine helper processes of the sessions `sessions` (the helpers rewrite their own
// environment, so the session tells whose they are), whose parent chain does not lead to `owner`.
std::vector<pid_t> stray_helpers(const std::set<pid_t>& sessions, pid_t owner) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(entry.path() / "cmdline").find("QtWebEngineProcess") == std::string::npos) continue;
    const pid_t helper = std::stoi(name);
    if (!sessions.contains(parent_and_session(helper).second)) continue;
    pid_t p = helper;
    while (p > 1 && p != owner) p = parent_and_session(p).first;
    if (p != owner) out.push_back(helper);
  }
  return out;
}

// A copy of the program in a folder of its own, started with its own home and the route to the
// test's release server; its output goes to program.out.
struct ProgramCopy {
  // `room`: the program's folder is a file system of its own with this much room beside the
  // program (0: a folder of the test's file system).
  explicit ProgramCopy(const std::string& name, uintmax_t room = 0)
      : root(fs::temp_directory_path() / (name + std::to_string(::getpid()))) {
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    if (room) {
      const std::string options = "size=" + std::to_string(fs::file_size(VEXO_UPDATE_PROGRAM) + room) + ",mode=0755";
      mounted = ::mount("tmpfs", (root / "bin").c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    exe = root / "bin" / "vexo-control-desktop";
    fs::copy_file(VEXO_UPDATE_PROGRAM, exe);
    ::chmod(exe.c_str(), 0750);
    original = slurp(exe);
  }
  ~ProgramCopy() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (pid_t p : processes_of(exe)) kill(p, SIGKILL);
    if (mounted) ::umount2((root / "bin").c_str(), MNT_DETACH);
    fs::remove_all(root);
  }

  // What lies beside the program.
  std::vector<fs::path> beside() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(exe.parent_path()))
      if (entry.path() != exe) out.push_back(entry.path());
    return out;
  }
  fs::path failed_update_file() const { return root / "config" / "pl.orvelgreymantle.vexocontrol" / "failed_update.json"; }

  bool start(const HttpsPanel& server, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0) continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + root.string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    env.push_back("VEXO_TEST_CONNECT_TO=" + HttpsPanel::host() + ":443:127.0.0.1:" + std::to_string(server.port()));
    env.push_back("VEXO_TEST_CA_FILE=" + server.ca_file());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (root / "program.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string program = exe.string();
    char* argv[] = {program.data(), nullptr};
    // A session of its own, whose id then tells its processes from those of other tests.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const bool ok = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data()) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return ok;
  }

  std::string log() const {
    return slurp(root / "data" / "pl.orvelgreymantle.vexocontrol" / "logs" / "vexo-control-desktop.log");
  }
  std::string diagnostics() const {
    return slurp(root / "data" / "pl.orvelgreymantle.vexocontrol" / "logs" / "desktop-diagnostics.txt");
  }
  std::string output() const { return slurp(root / "program.out"); }
  bool running() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
  // Waits for the process this test started to end; its status.
  int wait_end() {
    int status = -1;
    if (waitpid(pid, &status, 0) == pid) pid = -1;
    return status;
  }

  fs::path root, exe;
  std::string original;
  pid_t pid = -1;
  bool mounted = false;
};

// A signed release 2.0.8 of `package` on `server`, offered until it has been downloaded once
// (`forever`: on every check).
void offer_release(HttpsPanel& server, const std::string& package, bool forever, std::atomic<int>& downloads) {
  const std::string signature =
      vexo::testing::base64(MinisignSigner::test_key().sign(package, "file:vexo-control-desktop version:2.0.8"));
  server.route("/releases/2.0.8", [&downloads, package](const PanelRequest&) {
    ++downloads;
    return PanelResponse::with_status(200, package);
  });
  server.route("/api/desktop/update/linux/x86_64/2.0.7", [&downloads, forever, signature](const PanelRequest&) {
    if (!forever && downloads > 0) return PanelResponse::with_status(204);
    nlohmann::json release = {{"version", "2.0.8"}, {"url", HttpsPanel::url("/releases/2.0.8")}, {"signature", signature}};
    return PanelResponse::with_status(200, release.dump());
  });
}

}  // namespace

TEST(SelfUpdate, RefusesATamperedPackageThenInstallsASignedOneAndRestarts) {
  VEXO_REQUIRE_SERVICE(getenv("DISPLAY"), "no X display (run through scripts/test.sh)");
  ProgramCopy program("vexo-self-update-");
  const fs::path& exe = program.exe;
  const std::string& original = program.original;
  // The new version: another copy of the program, told apart by bytes after its end.
  const std::string package = original + "\nvexo test package 2.0.8 " + std::to_string(::getpid()) + "\n";
  const auto signer = MinisignSigner::test_key();
  const std::string signature = vexo::testing::base64(signer.sign(package, "file:vexo-control-desktop version:2.0.8"));
  std::string tampered = package;
  tampered[tampered.size() - 2] ^= 1;

  HttpsPanel server;
  std::atomic<bool> allow_good{false}, installed{false};
  server.route("/releases/tampered", [&](const PanelRequest&) { return PanelResponse::with_status(200, tampered); });
  server.route("/releases/good", [&](const PanelRequest&) {
    installed = true;
    return PanelResponse::with_status(200, package);
  });
  server.route("/api/desktop/update/linux/x86_64/2.0.7", [&](const PanelRequest&) {
    if (installed) return PanelResponse::with_status(204);
    nlohmann::json release = {{"version", "2.0.8"}, {"notes", "Test"}, {"pub_date", "2026-12-17T09:00:00+01:00"},
                              {"url", HttpsPanel::url(allow_good ? "/releases/good" : "/releases/tampered")},
                              {"signature", signature}};
    return PanelResponse::with_status(200, release.dump());
  });
  ASSERT_TRUE(program.start(server));
  auto log = [&] { return program.log(); };

  // The tampered package: refused, the program file untouched, the program still running.
  bool refused = wait_for([&] { return log().find("[ERROR] Instalacja aktualizacji nie powiodła się") != std::string::npos; },
                          std::chrono::seconds(90));
  ASSERT_TRUE(refused) << log() << program.output();
  EXPECT_NE(log().find("[INFO] Dostępna aktualizacja: 2.0.8"), std::string::npos);
  EXPECT_NE(log().find("signature verification failed"), std::string::npos) << log();
  EXPECT_EQ(slurp(exe), original);
  EXPECT_TRUE(program.running());

  // The signed package: installed over the program, which ends with 0 and starts again.
  allow_good = true;
  int status = -1;
  bool restarted = wait_for([&] { return count_of(log(), "Uruchomiono aplikację desktopową") == 2; }, std::chrono::seconds(90));
  const pid_t old_process = program.pid;
  if (restarted) restarted = waitpid(program.pid, &status, 0) == program.pid;
  ASSERT_TRUE(restarted) << log() << program.output();
  program.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = log();
  EXPECT_LT(text.find("[INFO] Aktualizacja została zainstalowana; restart aplikacji"),
            text.rfind("[INFO] Uruchomiono aplikację desktopową"));
  EXPECT_TRUE(slurp(exe) == package) << "the program file is the package";
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), {}), 1) << "nothing left beside the program";

  // The new start runs from the new file, wrote its diagnostics and finds nothing newer.
  auto now_running = processes_of(exe);
  ASSERT_EQ(now_running.size(), 1u);
  // Nothing of the old process lives on: every web-engine helper of this home belongs to the
  // new one. The old one's helpers end once their browser process has gone.
  const pid_t running = now_running.front();
  const std::set<pid_t> sessions{old_process, parent_and_session(running).second};
  EXPECT_TRUE(wait_for([&] { return stray_helpers(sessions, running).empty(); }, std::chrono::seconds(30)))
      << "helpers left by the old process: " << ::testing::PrintToString(stray_helpers(sessions, running));
  EXPECT_EQ(count_of(program.diagnostics(), "\n"), 6u);
  EXPECT_TRUE(wait_for([&] { return log().find("[INFO] Brak nowszej wersji aplikacji") != std::string::npos; },
                       std::chrono::seconds(60)))
      << log();
}

// A signed version that does not come up: the old program file is put back byte for byte, the
// old program runs again, the log says what happened, and the automatic checks that follow
// leave that version alone.
TEST(SelfUpdate, AVersionThatDoesNotComeUpIsRolledBackAndNotInstalledAgainAutomatically) {
  VEXO_REQUIRE_SERVICE(getenv("DISPLAY"), "no X display (run through scripts/test.sh)");
  struct Case {
    const char* name;
    std::string package;
    std::string reason;
    std::vector<std::string> env;
    uintmax_t room = 0;  // the program's folder has only this much room beside the program
  } cases[] = {
      {"exits at once", "#!/bin/sh\nexit 3\n", "it ended with exit code 3 before it came up", {}},
      {"no program", "these bytes are no program\n", "it could not be started: Exec format error", {}},
      {"never comes up", "#!/bin/sh\nexec sleep 600\n", "it did not come up within 1500 ms",
       {"VEXO_TEST_UPDATE_START_LIMIT_MS=1500"}},
      // Far less than another copy of the program would need.
      {"exits at once, no room for a copy", "#!/bin/sh\nexit 3\n", "it ended with exit code 3 before it came up", {},
       4 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramCopy program("vexo-self-update-rollback-", c.room);
    if (c.room) {
      VEXO_REQUIRE_SERVICE(program.mounted, "cannot mount a small tmpfs for the program (needs root)");
    }
    HttpsPanel server;
    std::atomic<int> downloads{0};
    // Offered on every check, before and after the rollback.
    offer_release(server, c.package, true, downloads);
    ASSERT_TRUE(program.start(server, c.env));

    const std::string rolled_back = "[ERROR] Nowa wersja 2.0.8 nie uruchomiła się: " + c.reason +
                                    "; przywrócono poprzednią wersję aplikacji\n";
    ASSERT_TRUE(wait_for([&] { return program.log().find(rolled_back) != std::string::npos; }, std::chrono::seconds(90)))
        << program.log() << program.output();
    // The old process ended as usual and the old program runs again from its own file.
    int status = -1;
    ASSERT_EQ(waitpid(program.pid, &status, 0), program.pid);
    program.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(slurp(program.exe) == program.original) << "the program file is the old one again";
    struct stat st {};
    ASSERT_EQ(::stat(program.exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(std::distance(fs::directory_iterator(program.exe.parent_path()), {}), 1) << "nothing left beside the program";
    ASSERT_TRUE(wait_for([&] { return count_of(program.log(), "Uruchomiono aplikację desktopową") == 2; },
                         std::chrono::seconds(60)))
        << program.log() << program.output();
    EXPECT_EQ(processes_of(program.exe).size(), 1u);

    // Its automatic checks find 2.0.8 again and leave it alone.
    const std::string skipped =
        "[INFO] Wersja 2.0.8 nie uruchomiła się po poprzedniej instalacji; automatyczne sprawdzanie jej nie instaluje\n";
    EXPECT_TRUE(wait_for([&] { return count_of(program.log(), skipped) >= 2; }, std::chrono::seconds(60))) << program.log();
    EXPECT_EQ(downloads.load(), 1);
    EXPECT_EQ(count_of(program.log(), "[INFO] Dostępna aktualizacja: 2.0.8"), 1u);
    EXPECT_EQ(processes_of(program.exe).size(), 1u);
    const std::string text = program.log();
    EXPECT_LT(text.find("[INFO] Aktualizacja została zainstalowana; restart aplikacji"), text.find(rolled_back));
  }
}

// The old process is ended (a logout, the OOM killer) while it waits for a new version that
// hangs: the old program is still on disk beside the new one, byte for byte, and a program that
// comes up from it removes that kept file at its next check.
TEST(SelfUpdate, TheOldProgramOutlivesAProcessEndedWhileItWaited) {
  VEXO_REQUIRE_SERVICE(getenv("DISPLAY"), "no X display (run through scripts/test.sh)");
  ProgramCopy program("vexo-self-update-killed-");
  const std::string package = "#!/bin/sh\nexec sleep 600\n";
  HttpsPanel server;
  std::atomic<int> downloads{0};
  offer_release(server, package, false, downloads);
  ASSERT_TRUE(program.start(server));

  // The new version runs (it never comes up) and the old process waits for it.
  const pid_t old_process = program.pid;
  const std::string sleeping = std::string("sleep") + '\0' + "600" + '\0';
  pid_t new_version = 0;
  auto waiting = [&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = std::stoi(name);
      if (parent_and_session(p).first == old_process && slurp(entry.path() / "cmdline") == sleeping) {
        new_version = p;
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(wait_for(waiting, std::chrono::seconds(90))) << program.log() << program.output();
  ASSERT_EQ(::kill(old_process, SIGKILL), 0);
  const int status = program.wait_end();
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  ::kill(new_version, SIGKILL);

  EXPECT_TRUE(slurp(program.exe) == package) << "the program file is the new version";
  const auto beside = program.beside();
  ASSERT_EQ(beside.size(), 1u) << "the old program, kept";
  const fs::path kept = beside.front();
  EXPECT_TRUE(kept.filename().string().starts_with(".vexo-control-desktop.previous-")) << kept;
  EXPECT_TRUE(slurp(kept) == program.original) << "byte for byte the old program";
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Put back by hand as a copy, so the kept file stays: the program comes up from it, finds
  // nothing newer, and its check removes the kept file.
  fs::copy_file(kept, program.exe, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(program.start(server));
  ASSERT_TRUE(wait_for([&] { return count_of(program.log(), "[INFO] Brak nowszej wersji aplikacji") >= 1; },
                       std::chrono::seconds(90)))
      << program.log() << program.output();
  EXPECT_EQ(count_of(program.log(), "Uruchomiono aplikację desktopową"), 2u);
  EXPECT_TRUE(program.beside().empty()) << program.beside().front();
  EXPECT_EQ(downloads.load(), 1);
}

// The user starts the program while the new version starts: the user's start takes the lock,
// and the new version hands its arguments over to it. That new version works: the update stays,
// with no ERROR line and nothing left beside the program.
TEST(SelfUpdate, AStartByTheUserDuringTheHandOverIsNoFailure) {
  VEXO_REQUIRE_SERVICE(getenv("DISPLAY"), "no X display (run through scripts/test.sh)");
  ProgramCopy program("vexo-self-update-user-start-");
  // The new version's program, outside the program's folder so that the folder shows only what
  // the update left there.
  const fs::path real = program.root / "new" / "vexo-control-desktop";
  fs::create_directories(real.parent_path());
  fs::copy_file(VEXO_UPDATE_PROGRAM, real);
  struct KillAll {
    fs::path exe;
    ~KillAll() {
      for (pid_t p : processes_of(exe)) kill(p, SIGKILL);
    }
  } kill_all{real};
  // The package starts the program as a user would (not as the restart started it), waits until
  // that start holds the lock and has its windows, then runs the new version itself.
  const std::string log_file = (program.root / "data" / "pl.orvelgreymantle.vexocontrol" / "logs" / "vexo-control-desktop.log").string();
  const std::string package = "#!/bin/sh\n"
                              "env -u VEXO_UPDATE_CAME_UP '" + real.string() + "' &\n"
                              "while [ \"$(cat '" + log_file + "' 2>/dev/null | grep -c 'Uruchomiono aplikację desktopową')\" -lt 2 ]; do sleep 0.1; done\n"
                              "exec '" + real.string() + "'\n";
  HttpsPanel server;
  std::atomic<int> downloads{0};
  offer_release(server, package, false, downloads);
  ASSERT_TRUE(program.start(server));

  ASSERT_TRUE(wait_for([&] { return program.log().find("Przechwycono próbę uruchomienia drugiej instancji") != std::string::npos; },
                       std::chrono::seconds(90)))
      << program.log() << program.output();
  // The old process ends once it knows how the new version fared.
  const int status = program.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = program.log();
  EXPECT_NE(text.find("[INFO] Aktualizacja została zainstalowana; restart aplikacji"), std::string::npos) << text;
  EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
  EXPECT_TRUE(slurp(program.exe) == package) << "the update stays";
  EXPECT_TRUE(program.beside().empty()) << "nothing left beside the program";
  EXPECT_FALSE(fs::exists(program.failed_update_file())) << "not remembered as failed";
  EXPECT_EQ(processes_of(real).size(), 1u) << "the user's start runs on";
}
