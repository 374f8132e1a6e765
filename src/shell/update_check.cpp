#include "shell/update_check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/atomic_file.hpp"
#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/system_text.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/updater.hpp"
#include "shell/app.hpp"
#include "shell/shell_state.hpp"
#include "shell/toast.hpp"

namespace vexo::shell {
namespace {

// Held from the moment the check took `update_in_progress` until the task's frame goes,
// whichever way it goes (return, or a fault unwinding it).
struct UpdateCheckGuard {
  UpdateCheckGuard() = default;
  UpdateCheckGuard(const UpdateCheckGuard&) = delete;
  UpdateCheckGuard& operator=(const UpdateCheckGuard&) = delete;
  ~UpdateCheckGuard() { update_in_progress.store(false); }
};

// Re-arms itself on the task runtime; owns the application handle for as long as it runs.
struct UpdateTimer : std::enable_shared_from_this<UpdateTimer> {
  UpdateTimer(platform::App a, UpdateTimerPeriods p, std::stop_token s)
      : app(std::move(a)), timer(app.runtime().get_executor()), periods(p), stop(std::move(s)) {}

  void arm(std::chrono::milliseconds after) {
    timer.expires_after(after);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stop.stop_requested()) return;
      // Nothing may leave a handler on the runtime's pool: it would end the program.
      try {
        start_update_check(self->app, false);
      } catch (...) {
      }
      try {
        self->arm(self->periods.period);
      } catch (...) {
      }
    });
  }

  platform::App app;
  boost::asio::steady_timer timer;
  UpdateTimerPeriods periods;
  std::stop_token stop;
};

// How far a check got, for the failure that a fault there ends it with.
enum class Stage { Configure, Check, Install, Restart };

void report_failure(const platform::App& app, Stage stage, const std::string& error, bool interactive) {
  switch (stage) {
    case Stage::Configure:
      write_log("ERROR", "Nie udało się skonfigurować aktualizatora: " + error);
      if (interactive) show_toast(app, "Błąd aktualizatora", "Nie udało się uruchomić aktualizatora.", kToastError);
      return;
    case Stage::Check:
      write_log("ERROR", "Sprawdzenie aktualizacji nie powiodło się: " + error);
      if (interactive)
        show_toast(app, "Nie udało się sprawdzić aktualizacji", "Sprawdź połączenie z internetem i spróbuj ponownie.",
                   kToastError);
      return;
    case Stage::Install:
      write_log("ERROR", "Instalacja aktualizacji nie powiodła się: " + error);
      // Shown even to an automatic check, which announced the installation.
      show_toast(app, "Aktualizacja nie powiodła się", "Instalator nie został ukończony. Spróbuj ponownie później.",
                 kToastError);
      return;
    case Stage::Restart:
      // The new version was not started: the old program file is back in place (the error says
      // so, or why not), and this process goes on.
      write_log("ERROR", "Nie udało się ponownie uruchomić aplikacji: " + error);
      return;
  }
}

std::string fault_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The version that did not come up after its installation. Kept beside the settings, so the old
// program started again after the rollback knows it as well.
std::optional<std::filesystem::path> failed_update_file(const platform::App& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / kFailedUpdateFile;
}

// A few bytes of JSON; anything larger was not written by this program.
constexpr size_t kFailedUpdateMaxBytes = 4096;

// The file's text: nullopt when there is none; an error when it is not a plain file within the
// size. Opened so that nothing can make it wait (a FIFO, a device).
std::expected<std::optional<std::string>, std::string> read_small_file(const std::filesystem::path& file) {
#ifdef _WIN32
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) return std::unexpected(ec.message());
  if (status.type() == std::filesystem::file_type::directory)
    return std::unexpected(std::string("it is a folder, not a regular file"));
  if (status.type() != std::filesystem::file_type::regular) return std::unexpected(std::string("it is not a regular file"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string("it cannot be opened"));
  std::string text(kFailedUpdateMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::unexpected(std::string("it cannot be read"));
  text.resize(static_cast<size_t>(in.gcount()));
#else
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(errno_text(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISFIFO(st.st_mode)) return std::unexpected(std::string("it is a FIFO, not a regular file"));
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is a folder, not a regular file"));
    return std::unexpected(std::string("it is not a regular file"));
  }
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(errno_text(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kFailedUpdateMaxBytes) break;
  }
  ::close(fd);
#endif
  if (text.size() > kFailedUpdateMaxBytes)
    return std::unexpected("it is larger than " + std::to_string(kFailedUpdateMaxBytes) + " bytes");
  return text;
}

std::optional<std::string> failed_update_version(const platform::App& app) {
  auto file = failed_update_file(app);
  if (!file) return std::nullopt;
  auto text = read_small_file(*file);
  std::string problem;
  if (!text) {
    problem = text.error();
  } else if (!*text) {
    return std::nullopt;
  } else {
    auto json = nlohmann::json::parse(**text, nullptr, false);
    if (json.is_discarded()) problem = "it is not valid JSON";
    else if (!json.is_object() || !json.contains("version") || !json["version"].is_string())
      problem = "it names no version";
    else
      return json["version"].get<std::string>();
  }
  // Read as if no version had failed. Said once, not at every automatic check, until the
  // problem changes.
  static std::mutex mutex;
  static std::string said;
  std::string line = "Pominięto plik " + path_to_utf8(*file) + ": " + problem;
  {
    std::lock_guard lock(mutex);
    if (line == said) return std::nullopt;
    said = line;
  }
  write_log("WARN", line);
  return std::nullopt;
}

void remember_failed_update(const platform::App& app, const std::string& version) {
  auto file = failed_update_file(app);
  if (!file) return;
  std::error_code ignored;
  std::filesystem::create_directories(file->parent_path(), ignored);
  nlohmann::ordered_json json = {{"version", version}};
  if (auto written = write_file_atomically(*file, default_temp_path(*file), json.dump()); !written)
    write_log("WARN", "Nie udało się zapamiętać wersji " + version + ", która nie uruchomiła się: " + written.error().text());
}

void forget_failed_update(const platform::App& app) {
  if (auto file = failed_update_file(app)) {
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
  }
}

// After the program has ended for the restart: the new version came up, or it was rolled back.
platform::RestartPlan restart_plan(const platform::App& app, platform::InstalledUpdate installed,
                                   const std::string& version) {
  platform::RestartPlan plan;
  plan.previous = std::move(installed.previous);
  plan.start_limit = installed.start_limit;
  plan.on_came_up = [app] { forget_failed_update(app); };
  plan.on_rolled_back = [app, version](const platform::Rollback& rollback) {
    if (rollback.put_back_error) {
      write_log("ERROR", "Nowa wersja " + version + " nie uruchomiła się: " + rollback.reason +
                             "; nie udało się przywrócić poprzedniej wersji: " + *rollback.put_back_error);
    } else {
      write_log("ERROR", "Nowa wersja " + version + " nie uruchomiła się: " + rollback.reason +
                             "; przywrócono poprzednią wersję aplikacji");
    }
    remember_failed_update(app, version);
  };
  plan.on_start_failed = [](const std::string& error) {
    write_log("ERROR", "Nie udało się ponownie uruchomić aplikacji: " + error);
  };
  return plan;
}

void ignore_chunk(size_t, std::optional<uint64_t>) {}
void ignore_done() {}

// Steps 2 to 8 of a check that holds the guard. The updater and the update record live in this
// frame, so they are released before the guard.
void check_and_install(const platform::App& app, const std::string& key, const std::string& endpoint,
                       bool interactive, Stage& stage) {
  if (interactive) show_toast(app, "Sprawdzanie aktualizacji", "Łączenie z bezpiecznym serwerem wydań…", kToastInfo);

  auto address = platform::parse_endpoint(endpoint);
  if (!address) {
    write_log("ERROR", "Nieprawidłowy endpoint aktualizacji: invalid URL \"" + endpoint + "\"");
    if (interactive) show_toast(app, "Błąd aktualizatora", "Nieprawidłowy endpoint aktualizacji.", kToastError);
    return;
  }

  auto builder = platform::updater_builder(app);
  if (!builder) return report_failure(app, stage, builder.error(), interactive);
  builder->pubkey(key);
  if (auto set = builder->endpoints({*address}); !set) return report_failure(app, stage, set.error(), interactive);
  builder->timeout(kUpdaterTimeout);
  auto updater = builder->build();
  if (!updater) return report_failure(app, stage, updater.error(), interactive);

  stage = Stage::Check;
  auto checked = updater->check();
  if (!checked) return report_failure(app, stage, checked.error(), interactive);
  if (!*checked) {
    write_log("INFO", "Brak nowszej wersji aplikacji");
    if (interactive)
      show_toast(app, "Aplikacja jest aktualna", "Masz zainstalowaną najnowszą dostępną wersję.", kToastSuccess);
    return;
  }
  const platform::UpdateRecord& update = **checked;
  // A version that took the program down once is not installed behind the user's back again;
  // the tray's check may try it.
  if (!interactive && failed_update_version(app) == update.version) {
    write_log("INFO", "Wersja " + update.version +
                          " nie uruchomiła się po poprzedniej instalacji; automatyczne sprawdzanie jej nie instaluje");
    return;
  }
  write_log("INFO", "Dostępna aktualizacja: " + update.version);
  stage = Stage::Install;
  // Shown even to an automatic check: the program is about to change under the user.
  show_toast(app, "Pobieranie aktualizacji",
             "Instalowanie wersji " + update.version + ". Aplikacja uruchomi się ponownie.", kToastInfo);

  auto installed = updater->install(update, ignore_chunk, ignore_done);
  if (!installed) return report_failure(app, stage, installed.error(), interactive);
  if (installed->installer_started) {
    // The installer replaces the program: it ends as the tray's quit ends it.
    write_log("INFO", "Uruchomiono instalator aktualizacji " + update.version + "; zamykanie aplikacji");
    quitting.store(true);
    if (auto ended = app.request_exit(0); !ended) std::exit(0);
    return;
  }
  stage = Stage::Restart;
  write_log("INFO", "Aktualizacja została zainstalowana; restart aplikacji");
  if (auto restarted = app.restart(restart_plan(app, std::move(*installed), update.version)); !restarted)
    report_failure(app, stage, restarted.error(), interactive);
}

}  // namespace

void start_update_check(platform::App app, bool interactive) {
  const std::string_view key = trim_unicode(build_settings().updater_pubkey);
  if (!updater_key_configured(key)) {
    write_log("WARN", "Aktualizator nie ma skonfigurowanego klucza publicznego");
    if (interactive)
      show_toast(app, "Aktualizacje niedostępne", "Brakuje konfiguracji aktualizatora w tej kompilacji.", kToastError);
    return;
  }
  platform::App runner = app;
  runner.spawn([app = std::move(app), key = std::string(key), endpoint = std::string(build_settings().updater_endpoint),
                interactive]() mutable {
    run_update_check(std::move(app), std::move(key), std::move(endpoint), interactive);
  });
}

void update_check_timer(platform::App app, UpdateTimerPeriods periods, std::stop_token stop) {
  std::make_shared<UpdateTimer>(std::move(app), periods, std::move(stop))->arm(periods.first);
}

void run_update_check(platform::App app, std::string key, std::string endpoint, bool interactive) noexcept {
  bool idle = false;
  if (!update_in_progress.compare_exchange_strong(idle, true)) {
    // The running check owns the flag and stays undisturbed.
    try {
      if (interactive)
        show_toast(app, "Aktualizacja jest już sprawdzana", "Poczekaj na zakończenie bieżącej operacji.", kToastInfo);
    } catch (...) {
    }
    return;
  }
  UpdateCheckGuard guard;
  Stage stage = Stage::Configure;
  try {
    check_and_install(app, key, endpoint, interactive, stage);
  } catch (...) {
    // A fault ends the check like the failure of the step it came from; nothing leaves the task.
    try {
      report_failure(app, stage, fault_text(), interactive);
    } catch (...) {
    }
  }
}

}  // namespace vexo::shell
