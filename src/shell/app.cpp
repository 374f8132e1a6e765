/*
 * Assembles and runs the program. run configures the platform builder with single instance,
 * process control, autostart and the URL opener. It adds the updater only when
 * updater_key_configured accepts the build key. It then builds the application context on a
 * dedicated 8 MiB thread, turns it into the framework config and hands control to the event loop.
 * setup_app prepares the new application in a fixed order and stops at the first error, while the
 * other callbacks route a second launch, a main-window close and page commands.
 */
#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/build_settings.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "context/app_context.hpp"
#include "native_tts/controller.hpp"
#include "obs/obs_state.hpp"
#include "platform/thread.hpp"
#include "shell/commands.hpp"
#include "shell/diagnostics.hpp"
#include "shell/connection.hpp"
#include "shell/main_window.hpp"
#include "shell/tray.hpp"
#include "shell/shell_state.hpp"

namespace vexo::shell {

// Trims first, so a key of only whitespace counts as missing; the marker is rejected anywhere in
// the key, so " REPLACE_ME_KEY " fails.
bool updater_key_configured(std::string_view key) {
  std::string_view trimmed = trim_unicode(key);
  return !trimmed.empty() && trimmed.find("REPLACE_ME") == std::string_view::npos;
}

void app_main(int argc, char** argv) { run(argc, argv); }

void on_run_event(const platform::App&, const platform::RunEvent&) {
  // Nothing is intercepted: an exit request always ends the program.
}

// The new launch's arguments and working directory are ignored; the running instance shows,
// unminimizes and focuses its main window, discarding each result, and does nothing if that window
// is gone.
void on_second_instance(const platform::App& app, std::vector<std::string>, std::string) {
  write_log("INFO", "Przechwycono próbę uruchomienia drugiej instancji");
  auto window = app.get_window(kMainLabel);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_window_event(const platform::WindowPtr& window, platform::WindowEvent& event) {
  // Only the main window's close request is turned into hiding, and only while quitting is false;
  // any other window, or any close after quitting is set, goes through.
  if (window->label() != kMainLabel || event.kind != platform::WindowEventKind::CloseRequested ||
      quitting.load())
    return;
  *event.prevent_close = true;
  (void)window->hide();
  write_log("INFO", "Okno ukryto w zasobniku");
}

bool invoke_handler(const platform::App& app, platform::CommandInvocation& invocation) {
  // The first entry with an equal name wins; an unknown name returns false and leaves the
  // invocation untouched.
  for (const auto& [name, task] : command_tasks()) {
    if (invocation.name != name) continue;
    // Detached: the task answers the page itself. Moved, not copied: the arguments can be
    // nested as deep as a page can send, and a copy recurses once per level.
    app.spawn([app, task, invocation = std::move(invocation)]() mutable { task(app, std::move(invocation)); });
    return true;
  }
  return false;
}

platform::Result setup_app(const platform::App& app, const UpdateTimerPeriods& update_timer) {
  if (auto r = write_diagnostics(app); !r) return r;
  // OBS and TTS state are managed before the main window exists, so a command from its first page
  // finds them; run_obs rejects a command when the OBS state is missing.
  auto obs = obs::obs_state_new(app);
  if (!obs) return std::unexpected(obs.error());
  app.manage(*obs);
  auto tts = native_tts::native_tts_controller_new(app);
  if (!tts) return std::unexpected(tts.error());
  app.manage(*tts);
  if (auto r = create_main_window(app); !r) return r;
  if (auto r = build_tray(app); !r) return r;
  // The forced first check shows the connecting page at once; the watchdog then repeats unforced
  // checks from its own task.
  start_connection_check(app, true);
  app.spawn([app] { connection_watchdog(app); });
  if (updater_key_configured(build_settings().updater_pubkey)) update_check_timer(app, update_timer);
  return {};
}

void run(int argc, char** argv, const RunOptions& options) {
  platform::Builder builder(argc, argv);
  builder.single_instance(on_second_instance).process_control().autostart({}).url_opener();
  // The updater component joins only with a configured key.
  if (updater_key_configured(build_settings().updater_pubkey))
    builder.updater(std::string(trim_unicode(build_settings().updater_pubkey)));
  const UpdateTimerPeriods update_timer = options.update_timer;
  builder.invoke_handler(invoke_handler)
      .setup([update_timer](const platform::App& app) { return setup_app(app, update_timer); })
      .on_window_event(on_window_event);

  // The context is built on a thread of its own with a large stack, and the loop waits for it.
  context::EmbeddedPages pages = context::EmbeddedPages::compiled();
  std::shared_ptr<const context::AppContext> ctx;
  // 8u << 20 is 8 MiB; the lambda writes ctx by reference, and ctx is used only after the wait
  // succeeded.
  auto built = platform::run_on_thread_and_wait("generated-context", 8u << 20, [&] {
    ctx = std::make_shared<const context::AppContext>(context::build_context_thread(std::move(pages)));
  });
  if (!built) {
    // Exit code 1 when the thread could not start, 101 when building the context failed inside it.
    if (built.error().kind == platform::ThreadFailure::CannotStart) {
      std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", built.error().message.c_str());
      std::exit(1);
    }
    std::fprintf(stderr, "generated application context panicked during creation: %s\n",
                 built.error().message.c_str());
    std::exit(101);
  }

  platform::ApplicationConfig config = application_config(ctx);
  config.updater.start_limit = options.update_start_limit;
  auto app = builder.build(std::move(config));
  if (!app) {
    std::fprintf(stderr, "Nie udało się zbudować aplikacji: %s\n", app.error().c_str());
    std::exit(1);
  }
  builder.run(*app, on_run_event);
}

}  // namespace vexo::shell
