// The update check in a real main window, against a local HTTPS release server, with the test
// updater key compiled in. What the user sees (toasts) is read from the page; the executable the
// updater would replace is a stand-in file that must never change here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <QApplication>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/application.hpp"
#include "shell/app.hpp"
#include "shell/diagnostics.hpp"
#include "shell/main_window.hpp"
#include "shell/update_check.hpp"
#include "support/gui.hpp"
#include "support/https_panel.hpp"
#include "support/minisign_signer.hpp"
#include "text_files.hpp"

using namespace vexo;
using vexo::testing::eval_sync;
using vexo::testing::HttpsPanel;
using vexo::testing::MinisignSigner;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;
using vexo::testing::pump_until;

namespace {

std::optional<platform::App> g_app;
// main owns the server. Each case routes the release path again, and the expectations rely on the
// newest route answering.
HttpsPanel* g_server = nullptr;
// Tests compare this file's bytes afterwards and count the entries in its folder. A count of one
// means nothing was written beside it.
std::filesystem::path g_executable;  // stands in for the running program
const std::string kExecutableText = "the program as installed\n";
// The release path ends in the platform, the architecture and the version that the diagnostics
// report, 2.0.7.
const std::string kReleasePath = "/api/desktop/update/linux/x86_64/2.0.7";

std::string log_text() { return vexo::testing::slurp(*log_dir() / kLogFileName); }

// Records every toast the page shows as "title / message / kind".
constexpr const char* kRecorder = R"JS((() => {
  window.__toasts = [];
  if (!window.__toastObserver) {
    const kinds = {"rgb(251, 113, 133)": "error", "rgb(52, 211, 153)": "success", "rgb(103, 232, 249)": "info"};
    window.__toastObserver = new MutationObserver(changes => {
      for (const change of changes)
        for (const node of change.addedNodes)
          if (node.id === "__vexoDesktopToast")
            window.__toasts.push(node.children[0].textContent + " / " + node.children[1].textContent + " / " +
                                 (kinds[node.children[0].style.color] || node.children[0].style.color));
    });
    window.__toastObserver.observe(document.body, {childList: true});
  }
  return true;
})())JS";

// Each entry reads "title / message / kind". The kind comes from the title's colour, or is the raw
// colour when no known kind matches. A failed call, or anything that is not an array, gives an
// empty list.
std::vector<std::string> toasts() {
  auto r = eval_sync(g_app->get_window(shell::kMainLabel), "window.__toasts || []");
  if (!r) return {};
  auto j = nlohmann::json::parse(*r, nullptr, false);
  return j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{};
}

// A null body gives an empty response. A delay holds back the answer, which can keep a check
// running while others are requested. The handler captures by value because it outlives this call.
void serve_release(unsigned status, nlohmann::json body = nullptr, std::chrono::milliseconds delay = {}) {
  g_server->route(kReleasePath, [=](const PanelRequest&) {
    auto r = PanelResponse::with_status(status, body.is_null() ? "" : body.dump());
    r.delay = delay;
    return r;
  });
}

class UpdateCheck : public ::testing::Test {
 protected:
  // The recorder empties window.__toasts on every run but adds its observer only once. Case loops
  // call SetUp again, so each case sees only its own toasts and log lines.
  void SetUp() override {
    ASSERT_TRUE(eval_sync(g_app->get_window(shell::kMainLabel), kRecorder));
    log_start_ = log_text().size();
  }
  // Every test must end with the update guard released, including the tests that stop a check
  // partway.
  void TearDown() override { EXPECT_FALSE(shell::update_in_progress.load()) << "the guard must be released"; }

  std::string new_log() const { return log_text().substr(log_start_); }

  // Starts a check as the tray or the timer does and waits for its end (one more log line).
  void check(bool interactive) {
    // The end of a check is recognised by one more newline in the log together with the guard
    // being clear. A check that ended without writing a line would make this wait fail.
    const size_t lines = vexo::testing::count_of(new_log(), "\n");
    shell::start_update_check(*g_app, interactive);
    ASSERT_TRUE(pump_until([&] { return vexo::testing::count_of(new_log(), "\n") > lines && !shell::update_in_progress; }))
        << new_log();
    // Toasts travel through the event loop; the last one may still be on its way.
    vexo::testing::settle(std::chrono::milliseconds(150));
  }

  // The check task itself with other arguments.
  void run_task(std::string key, std::string endpoint) {
    std::atomic<bool> done{false};
    // Runs the check task directly on the app's task runner with the given key and endpoint, in
    // interactive mode. done is atomic because the task sets it while the pump loop reads it.
    g_app->spawn([&] {
      shell::run_update_check(*g_app, std::move(key), std::move(endpoint), true);
      done = true;
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    vexo::testing::settle(std::chrono::milliseconds(150));
  }

  // Byte offset into the log file at the last SetUp.
  size_t log_start_ = 0;
};

// Cases where no update is installed. For automatic checks nothing is shown, not even errors.
// Interactive checks show the checking toast followed by one result toast. Every case writes
// exactly one log line.
TEST_F(UpdateCheck, NoUpdateAndCheckFailures) {
  struct Case {
    const char* name;
    unsigned status;
    nlohmann::json body;
    bool interactive;
    std::string log;
    std::vector<std::string> toasts;
  } cases[] = {
      {"204, interactive", 204, nullptr, true, "[INFO] Brak nowszej wersji aplikacji",
       {"Sprawdzanie aktualizacji / Łączenie z bezpiecznym serwerem wydań… / info",
        "Aplikacja jest aktualna / Masz zainstalowaną najnowszą dostępną wersję. / success"}},
      {"older version, automatic", 200, {{"version", "2.0.6"}, {"url", "https://cdn.test/old"}, {"signature", "x"}},
       false, "[INFO] Brak nowszej wersji aplikacji", {}},
      {"same version, interactive", 200, {{"version", "v2.0.7"}}, true, "[INFO] Brak nowszej wersji aplikacji",
       {"Sprawdzanie aktualizacji / Łączenie z bezpiecznym serwerem wydań… / info",
        "Aplikacja jest aktualna / Masz zainstalowaną najnowszą dostępną wersję. / success"}},
      {"server error, interactive", 503, nullptr, true,
       "[ERROR] Sprawdzenie aktualizacji nie powiodło się: the update endpoint answered 503 Service Unavailable",
       {"Sprawdzanie aktualizacji / Łączenie z bezpiecznym serwerem wydań… / info",
        "Nie udało się sprawdzić aktualizacji / Sprawdź połączenie z internetem i spróbuj ponownie. / error"}},
      {"not JSON, automatic", 200, "<html>", false,
       "[ERROR] Sprawdzenie aktualizacji nie powiodło się: the release description is not a JSON object", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each case. For the first case this repeats the fixture's own call,
    // which only resets the recorder and the log offset.
    SetUp();
    serve_release(c.status, c.body);
    check(c.interactive);
    EXPECT_NE(new_log().find(c.log), std::string::npos) << new_log();
    EXPECT_EQ(vexo::testing::count_of(new_log(), "\n"), 1u) << new_log();
    EXPECT_EQ(toasts(), c.toasts);
  }
}

TEST_F(UpdateCheck, PackagesThatDoNotVerifyAreNeverInstalled) {
  const std::string package = "#!/bin/sh\necho new version 2.0.8\n";
  const auto signer = MinisignSigner::test_key();
  const std::string comment = "file:vexo-control-desktop version:2.0.8";
  std::string tampered = package;
  // Changing one byte of the served package leaves good_sig matching the original bytes.
  tampered[3] = 'X';
  std::string good_sig = signer.sign(package, comment);
  std::string comment_changed = good_sig;
  // "version:2.0.8" is 13 characters long and is replaced by text of the same length. Only the
  // trusted comment changes, and the global signature is expected to catch that.
  comment_changed.replace(comment_changed.find("version:2.0.8"), 13, "version:9.9.9");

  struct Case {
    const char* name;
    std::string served;
    // Each case fails at a different verification step, and each step has its own error text.
    std::optional<std::string> signature;  // the .minisig text; none: the release has no signature
    std::string error;
  } cases[] = {
      {"tampered package", tampered, good_sig,
       "the package's signature does not verify: signature verification failed (the file was modified)"},
      {"another key", package, MinisignSigner::generate().sign(package, comment),
       "the package's signature does not verify: signature made with another key (key id mismatch)"},
      {"tampered trusted comment", package, comment_changed,
       "the package's signature does not verify: global signature verification failed (the trusted comment was "
       "modified)"},
      {"unsigned package", package, std::nullopt, "the release carries no signature for its package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    g_server->route("/releases/vexo-2.0.8", [served = c.served](const PanelRequest&) {
      return PanelResponse::with_status(200, served);
    });
    nlohmann::json release = {{"version", "2.0.8"}, {"notes", "Nowości"}, {"pub_date", "2026-12-17T09:00:00Z"},
                              {"platforms", {{"linux-x86_64", {{"url", HttpsPanel::url("/releases/vexo-2.0.8")}}}}}};
    // The release carries the base64 of the whole .minisig text. When there is no signature, the
    // key is absent altogether.
    if (c.signature) release["platforms"]["linux-x86_64"]["signature"] = vexo::testing::base64(*c.signature);
    serve_release(200, release);
    // Even an automatic check shows the install-start toast and the failure toast once an install
    // has begun.
    check(false);  // automatic: these two toasts are shown all the same
    EXPECT_NE(new_log().find("[INFO] Dostępna aktualizacja: 2.0.8\n"), std::string::npos) << new_log();
    EXPECT_NE(new_log().find("[ERROR] Instalacja aktualizacji nie powiodła się: " + c.error + "\n"), std::string::npos)
        << new_log();
    // No restart is logged, because the install never got past verification.
    EXPECT_EQ(new_log().find("restart"), std::string::npos);
    EXPECT_EQ(toasts(), (std::vector<std::string>{
                            "Pobieranie aktualizacji / Instalowanie wersji 2.0.8. Aplikacja uruchomi się ponownie. / info",
                            "Aktualizacja nie powiodła się / Instalator nie został ukończony. Spróbuj ponownie później. / "
                            "error"}));
    // The executable keeps its bytes, and its folder holds only that file.
    EXPECT_EQ(vexo::testing::slurp(g_executable), kExecutableText);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(g_executable.parent_path()), {}), 1)
        << "nothing is written beside the program";
  }
}

// A version that did not come up after its installation (remembered in the application
// directory) is left alone by the automatic checks; the tray's check tries it again, and a newer
// version is installed as always. The release is unsigned here, so nothing is downloaded.
TEST_F(UpdateCheck, AVersionThatDidNotComeUpIsLeftToTheTray) {
  // failed_update.json in the app config directory names 2.0.8 as a version that did not start.
  auto dir = g_app->app_config_dir();
  ASSERT_TRUE(dir);
  const auto remembered = *dir / "failed_update.json";
  std::filesystem::create_directories(*dir);
  std::ofstream(remembered) << R"({"version":"2.0.8"})";
  struct Case {
    const char* name;
    const char* version;
    bool interactive;
    std::vector<std::string> log;
  } cases[] = {
      {"automatic, the same version", "2.0.8", false,
       {"[INFO] Wersja 2.0.8 nie uruchomiła się po poprzedniej instalacji; automatyczne sprawdzanie jej nie instaluje"}},
      {"tray, the same version", "2.0.8", true,
       {"[INFO] Dostępna aktualizacja: 2.0.8",
        "[ERROR] Instalacja aktualizacji nie powiodła się: the release carries no signature for its package"}},
      {"automatic, a newer version", "2.0.9", false,
       {"[INFO] Dostępna aktualizacja: 2.0.9",
        "[ERROR] Instalacja aktualizacji nie powiodła się: the release carries no signature for its package"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The release has no signature, so every install attempt fails before anything is downloaded.
    // That is why the request count for /releases/unsigned stays at zero at the end.
    serve_release(200, {{"version", c.version}, {"url", HttpsPanel::url("/releases/unsigned")}});
    check(c.interactive);
    for (const auto& line : c.log) EXPECT_NE(new_log().find(line + "\n"), std::string::npos) << new_log();
    EXPECT_EQ(vexo::testing::count_of(new_log(), "\n"), c.log.size()) << new_log();
    // A single log line marks the skipped case, which must also show no toast.
    if (c.log.size() == 1) {
      EXPECT_EQ(toasts(), std::vector<std::string>{}) << "a skipped version is not announced";
    }
  }
  EXPECT_EQ(g_server->request_count("/releases/unsigned"), 0u);
  // The file is removed so that later tests see no remembered version.
  std::filesystem::remove(remembered);
}

// A remembered failure that is no small plain file counts as none: nothing can make the check
// wait on it or fail over it, and the log says so once, not at every check.
TEST_F(UpdateCheck, AFailedUpdateFileThatIsNoSmallPlainFileIsPassedOver) {
  auto dir = g_app->app_config_dir();
  ASSERT_TRUE(dir);
  const auto remembered = *dir / "failed_update.json";
  std::filesystem::create_directories(*dir);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(remembered.c_str(), 0600), 0); }, "it is a FIFO, not a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(remembered); }, "it is a folder, not a regular file"},
      {"10 MiB", [&] {
         std::ofstream out(remembered, std::ios::binary);
         // 10 << 20 gives 10,485,760 bytes of padding, far beyond the 4096-byte limit that the
         // expected reason names.
         out << R"({"version":"2.0.8","pad":")" << std::string(10 << 20, 'x') << R"("})";
       }, "it is larger than 4096 bytes"},
      {"not JSON", [&] { std::ofstream(remembered) << R"({"version":"2.0.8")"; }, "it is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The previous case may have left a folder or a FIFO, which remove on its own would not handle
    // in every case.
    std::filesystem::remove_all(remembered);
    c.make();
    serve_release(200, {{"version", "2.0.8"}, {"url", HttpsPanel::url("/releases/unsigned")}});
    // There are two automatic checks, so the expectations below can show a repeated check without
    // a repeated warning.
    for (int round = 0; round < 2; ++round) check(false);
    // The version it names is not skipped: each check goes on to install it.
    EXPECT_EQ(vexo::testing::count_of(new_log(), "[INFO] Dostępna aktualizacja: 2.0.8\n"), 2u) << new_log();
    EXPECT_EQ(vexo::testing::count_of(new_log(), "[ERROR] Instalacja aktualizacji nie powiodła się: the release carries no signature"), 2u)
        << new_log();
    EXPECT_NE(new_log().find("[WARN] Pominięto plik " + remembered.string() + ": " + c.reason + "\n"), std::string::npos)
        << new_log();
    // Across both checks, exactly one warning is expected, the skipped-file line.
    EXPECT_EQ(vexo::testing::count_of(new_log(), "[WARN]"), 1u) << new_log();
  }
  std::filesystem::remove_all(remembered);
}

TEST_F(UpdateCheck, ARequestWhileACheckRunsIsToldToWaitAndChangesNothing) {
  // The 1.5 s delay keeps the first check in flight while the other two requests arrive.
  serve_release(204, nullptr, std::chrono::milliseconds(1500));
  const size_t before = g_server->request_count(kReleasePath);
  shell::start_update_check(*g_app, false);
  // The wait lasts until the server has seen the request, which makes it certain that the guard is
  // held before the next calls.
  ASSERT_TRUE(pump_until([&] { return g_server->request_count(kReleasePath) > before; }));
  ASSERT_TRUE(shell::update_in_progress.load());
  // The interactive request gets the toast saying a check is already running. The automatic one
  // gets nothing. Neither reaches the server or writes a log line.
  shell::start_update_check(*g_app, true);   // the tray
  shell::start_update_check(*g_app, false);  // the timer: silent
  ASSERT_TRUE(pump_until([&] { return new_log().find("Brak nowszej wersji aplikacji") != std::string::npos; }));
  ASSERT_TRUE(pump_until([] { return !shell::update_in_progress.load(); }));
  vexo::testing::settle(std::chrono::milliseconds(150));
  EXPECT_EQ(g_server->request_count(kReleasePath), before + 1);
  EXPECT_EQ(vexo::testing::count_of(new_log(), "\n"), 1u) << new_log();
  EXPECT_EQ(toasts(), (std::vector<std::string>{
                          "Aktualizacja jest już sprawdzana / Poczekaj na zakończenie bieżącej operacji. / info"}));
  // Released: the next request checks again.
  serve_release(204);
  check(true);
  EXPECT_EQ(g_server->request_count(kReleasePath), before + 2);
}

TEST_F(UpdateCheck, EndpointAndConfigurationErrors) {
  // Both values come from the build settings, with the key trimmed the same way main trims it.
  // Each case changes one of them.
  const std::string key(trim_unicode(build_settings().updater_pubkey));
  const std::string endpoint(build_settings().updater_endpoint);
  struct Case {
    const char* name;
    std::string key, endpoint, log, toast;
  } cases[] = {
      {"endpoint is no address", key, "panel/api/{{target}}",
       "[ERROR] Nieprawidłowy endpoint aktualizacji: invalid URL \"panel/api/{{target}}\"",
       "Błąd aktualizatora / Nieprawidłowy endpoint aktualizacji. / error"},
      {"plain http endpoint", key, "http://panel.vexo.test/api/{{target}}",
       "[ERROR] Nie udało się skonfigurować aktualizatora: the update endpoint must be an https address",
       "Błąd aktualizatora / Nie udało się uruchomić aktualizatora. / error"},
      {"unusable key", "RWRil0zDttOpo7v8", endpoint,
       "[ERROR] Nie udało się skonfigurować aktualizatora: the updater's public key is unusable: malformed public key",
       "Błąd aktualizatora / Nie udało się uruchomić aktualizatora. / error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    run_task(c.key, c.endpoint);
    EXPECT_NE(new_log().find(c.log), std::string::npos) << new_log();
    // The checking toast appears first in every case, before any of these configuration errors is
    // reported.
    EXPECT_EQ(toasts(), (std::vector<std::string>{"Sprawdzanie aktualizacji / Łączenie z bezpiecznym serwerem wydań… / info",
                                                  c.toast}));
  }
}

TEST_F(UpdateCheck, TimerWaitsForItsFirstDelayThenRepeatsSilently) {
  serve_release(204);
  const size_t before = g_server->request_count(kReleasePath);
  std::stop_source stop;
  // The first delay is 400 ms and the repeat interval is 200 ms.
  shell::update_check_timer(*g_app, {std::chrono::milliseconds(400), std::chrono::milliseconds(200)}, stop.get_token());
  // Nothing at the moment of start.
  vexo::testing::settle(std::chrono::milliseconds(100));
  EXPECT_EQ(g_server->request_count(kReleasePath), before);
  // Three requests mean the first one after about 400 ms and at least two repeats.
  ASSERT_TRUE(pump_until([&] { return g_server->request_count(kReleasePath) >= before + 3; }));
  stop.request_stop();
  ASSERT_TRUE(pump_until([] { return !shell::update_in_progress.load(); }));
  // The timer is stopped and the guard released, and 500 ms covers more than two intervals. This
  // checks that the timer stays quiet after the stop, and that it never showed a toast or wrote a
  // warning.
  vexo::testing::settle(std::chrono::milliseconds(500));
  EXPECT_TRUE(toasts().empty());
  EXPECT_EQ(new_log().find("WARN"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  // The home directory is set up before the app exists, so the executable and the app's
  // directories are created under it.
  auto home = vexo::testing::isolate_home("update-gui");
  vexo::testing::set_engine_flags();
  ::testing::InitGoogleTest(&argc, argv);
  HttpsPanel server;
  // The server is set up for curl before the app is built.
  server.use_for_curl();
  g_server = &server;

  std::filesystem::create_directories(home / "bin");
  g_executable = home / "bin" / "vexo-control-desktop";
  std::ofstream(g_executable) << kExecutableText;

  platform::Builder builder(argc, argv);
  // The updater gets the build's key trimmed of blanks, and its executable is pointed at the file
  // written above.
  builder.updater(std::string(trim_unicode(build_settings().updater_pubkey)));
  auto config = shell::application_config();
  config.updater.executable = g_executable;
  auto app = builder.build(std::move(config));
  if (!app) return 1;
  g_app = *app;
  auto logs = shell::write_diagnostics(*g_app);
  // Diagnostics first, then the main window. A failed step is passed on as window, so one check
  // reports either error.
  auto window = logs ? shell::create_main_window(*g_app) : logs;
  if (!window) {
    std::fprintf(stderr, "setup failed: %s\n", window.error().c_str());
    return 1;
  }
  // Tests read toasts from this status page and rely on the recorder being attached to its body.
  // So the status card must exist before any test runs.
  shell::show_local_page(*g_app, shell::kStateConnecting, shell::kDetailConnecting);
  // The status page must be there before toasts can be read from it.
  if (!pump_until([] {
        auto r = eval_sync(g_app->get_window(shell::kMainLabel),
                           "document.readyState === 'complete' && !!document.getElementById('status-card')");
        return r && *r == "true";
      })) {
    std::fprintf(stderr, "the status page did not load\n");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // _Exit runs no destructors, so the server on this stack frame and the app are never torn down.
  // The output is flushed first.
  std::_Exit(rc);
}
