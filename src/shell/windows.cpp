#include "shell/windows.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "shell/main_window.hpp"

namespace vexo::shell {
namespace {

// The opener never waits: building goes through the event loop, which the caller is running.
void start_build_thread(const platform::App& app, void (*build)(platform::App)) {
  try {
    std::thread(build, app).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "nie udało się uruchomić wątku okna: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace

std::string about_init_script() {
  return "window.__VEXO_DESKTOP_VERSION__ = " + nlohmann::json(std::string(kAppVersion)).dump() + ";";
}

platform::WindowSpec about_window_spec() {
  platform::WindowSpec spec;
  spec.label = std::string(kAboutLabel);
  spec.local_page = "about.html";
  spec.title = "O aplikacji — Vexo Orvel Desktop";
  spec.inner_size = platform::LogicalSize{560, 500};
  spec.min_inner_size = platform::LogicalSize{500, 440};
  spec.resizable = false;
  spec.centered = true;
  spec.init_script = about_init_script();
  spec.background = kAboutPageBackground;
  return spec;
}

platform::WindowSpec obs_window_spec() {
  platform::WindowSpec spec;
  spec.label = std::string(kObsLabel);
  spec.local_page = "obs.html";
  spec.title = "OBS Studio — VEXO Control Desktop";
  spec.inner_size = platform::LogicalSize{1180, 820};
  spec.min_inner_size = platform::LogicalSize{960, 680};
  spec.resizable = true;
  spec.centered = true;
  spec.background = kObsPageBackground;
  return spec;
}

void build_about_window(platform::App app) {
  if (auto w = platform::build_window(app, about_window_spec()); !w)
    write_log("ERROR", "Nie udało się otworzyć okna informacji: " + w.error());
}

void build_obs_window(platform::App app) {
  if (auto w = platform::build_window(app, obs_window_spec()); !w)
    write_log("ERROR", "Nie udało się otworzyć modułu OBS: " + w.error());
}

void open_about_window(const platform::App& app) {
  if (auto window = app.get_window(kAboutLabel)) {
    // Brought forward as it is: a minimised about window stays minimised.
    (void)window->show();
    (void)window->set_focus();
    return;
  }
  start_build_thread(app, build_about_window);
}

void open_obs_window(const platform::App& app) {
  if (auto window = app.get_window(kObsLabel)) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    return;
  }
  start_build_thread(app, build_obs_window);
}

}  // namespace vexo::shell
