#pragma once
// The program's entry and spine: assembles the application and runs its event loop.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/application.hpp"
#include "platform/updater_settings.hpp"
#include "platform/commands.hpp"
#include "shell/update_check.hpp"

namespace vexo::context {
struct AppContext;
}

namespace vexo::shell {

// What a run may change from the program's own values (tests use short update periods).
struct RunOptions {
  UpdateTimerPeriods update_timer;
  // How long a new version may take to come up after an update before it is rolled back.
  std::chrono::milliseconds update_start_limit = platform::kDefaultUpdateStartLimit;
};

[[noreturn]] void app_main(int argc, char** argv);
[[noreturn]] void run(int argc, char** argv, const RunOptions& options = {});

// The updater runs only with a real key: trimmed, not empty, without "REPLACE_ME".
bool updater_key_configured(std::string_view key);

platform::Result setup_app(const platform::App& app, const UpdateTimerPeriods& update_timer = {});
void on_run_event(const platform::App& app, const platform::RunEvent& event);
void on_second_instance(const platform::App& app, std::vector<std::string> args, std::string cwd);
void on_window_event(const platform::WindowPtr& window, platform::WindowEvent& event);
bool invoke_handler(const platform::App& app, platform::CommandInvocation& invocation);

// What the framework is told about this application (identity, pages, icon).
platform::ApplicationConfig application_config(std::shared_ptr<const context::AppContext> ctx);
// The same for a context built on the calling thread (tests).
platform::ApplicationConfig application_config();
// The tray's 32 x 32 picture.
platform::RgbaImage tray_icon();

}  // namespace vexo::shell
