#include "shell/update_check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "platform/updater.hpp"
#include "shell/app.hpp"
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
      start_update_check(self->app, false);
      self->arm(self->periods.period);
    });
  }

  platform::App app;
  boost::asio::steady_timer timer;
  UpdateTimerPeriods periods;
  std::stop_token stop;
};

void configure_failed(const platform::App& app, const std::string& error, bool interactive) {
  write_log("ERROR", "Nie udało się skonfigurować aktualizatora: " + error);
  if (interactive) show_toast(app, "Błąd aktualizatora", "Nie udało się uruchomić aktualizatora.", kToastError);
}

void ignore_chunk(size_t, std::optional<uint64_t>) {}
void ignore_done() {}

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

void run_update_check(platform::App app, std::string key, std::string endpoint, bool interactive) {
  bool idle = false;
  if (!update_in_progress.compare_exchange_strong(idle, true)) {
    // The running check owns the flag and stays undisturbed.
    if (interactive)
      show_toast(app, "Aktualizacja jest już sprawdzana", "Poczekaj na zakończenie bieżącej operacji.", kToastInfo);
    return;
  }
  UpdateCheckGuard guard;
  if (interactive) show_toast(app, "Sprawdzanie aktualizacji", "Łączenie z bezpiecznym serwerem wydań…", kToastInfo);

  auto address = platform::parse_endpoint(endpoint);
  if (!address) {
    write_log("ERROR", "Nieprawidłowy endpoint aktualizacji: invalid URL \"" + endpoint + "\"");
    if (interactive) show_toast(app, "Błąd aktualizatora", "Nieprawidłowy endpoint aktualizacji.", kToastError);
    return;
  }

  // Declared after the guard, so they are released before it.
  auto builder = platform::updater_builder(app);
  if (!builder) return configure_failed(app, builder.error(), interactive);
  builder->pubkey(key);
  if (auto set = builder->endpoints({*address}); !set) return configure_failed(app, set.error(), interactive);
  builder->timeout(kUpdaterTimeout);
  auto updater = builder->build();
  if (!updater) return configure_failed(app, updater.error(), interactive);

  auto checked = updater->check();
  if (!checked) {
    write_log("ERROR", "Sprawdzenie aktualizacji nie powiodło się: " + checked.error());
    if (interactive)
      show_toast(app, "Nie udało się sprawdzić aktualizacji", "Sprawdź połączenie z internetem i spróbuj ponownie.",
                 kToastError);
    return;
  }
  if (!*checked) {
    write_log("INFO", "Brak nowszej wersji aplikacji");
    if (interactive)
      show_toast(app, "Aplikacja jest aktualna", "Masz zainstalowaną najnowszą dostępną wersję.", kToastSuccess);
    return;
  }
  const platform::UpdateRecord& update = **checked;
  write_log("INFO", "Dostępna aktualizacja: " + update.version);
  // Shown even to an automatic check: the program is about to change under the user.
  show_toast(app, "Pobieranie aktualizacji",
             "Instalowanie wersji " + update.version + ". Aplikacja uruchomi się ponownie.", kToastInfo);

  auto installed = updater->download_and_install(update, ignore_chunk, ignore_done);
  if (!installed) {
    write_log("ERROR", "Instalacja aktualizacji nie powiodła się: " + installed.error());
    show_toast(app, "Aktualizacja nie powiodła się", "Instalator nie został ukończony. Spróbuj ponownie później.",
               kToastError);
    return;
  }
  write_log("INFO", "Aktualizacja została zainstalowana; restart aplikacji");
  app.restart();
}

}  // namespace vexo::shell
