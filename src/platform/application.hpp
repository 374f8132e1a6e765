#pragma once
// Assembles and runs the application: components, handlers, the event loop.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/commands.hpp"
#include "platform/updater_settings.hpp"
#include "platform/window.hpp"

namespace vexo::platform {

// What the custom scheme answers for a path of the embedded pages.
struct LocalPageResponse {
  std::string body;
  std::string mime;
  std::optional<std::string> csp;  // only for HTML pages
};
using PageServer = std::function<std::optional<LocalPageResponse>(std::string_view path)>;

struct RgbaImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // rows from the top, RGBA
};

struct ApplicationConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string local_scheme;   // custom scheme of the embedded pages; host "localhost"
  PageServer serve_page;
  RgbaImage default_window_icon;
  // The page API (core command call and the components' calls) in every page of every web view.
  bool page_api = true;
  // Every page command is put to this before anything runs; unset refuses them all.
  CommandAdmission admit_command;
  UpdaterSettings updater;    // read only when the updater component is added
};

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

using SecondInstanceHandler =
    std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;
using SetupHandler = std::function<Result(const App&)>;
using WindowEventHandler = std::function<void(const WindowPtr&, WindowEvent&)>;
using RunEventHandler = std::function<void(const App&, const RunEvent&)>;

class Builder {
 public:
  Builder(int& argc, char** argv);

  // Components, in the order they are added.
  Builder& single_instance(SecondInstanceHandler on_second);
  Builder& process_control();
  Builder& autostart(std::vector<std::string> extra_args);
  Builder& url_opener();
  // The updater component, with `pubkey` in place of the configuration's key.
  Builder& updater(std::string pubkey);

  // The dispatcher of admitted page commands that are not the framework's own.
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);

  // Builds the application; a second instance hands over and exits 0 here.
  std::expected<App, std::string> build(ApplicationConfig config);
  // Runs the event loop; never returns.
  [[noreturn]] void run(const App& app, RunEventHandler on_run_event);

 private:
  int& argc_;
  char** argv_;
  std::optional<SecondInstanceHandler> on_second_;
  bool autostart_ = false;
  std::vector<std::string> autostart_args_;
  InvokeHandler invoke_handler_;
  std::optional<std::string> updater_pubkey_;
  SetupHandler setup_;
  WindowEventHandler on_window_event_;
};

// The framework's own name for the first page under the custom scheme ("vexo://localhost/x").
std::string local_page_address(std::string_view scheme, std::string_view path);

}  // namespace vexo::platform
