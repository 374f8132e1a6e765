/*
 * Thin forwarders that give the bridge script and the router's main-window navigation and
 * new-window decisions their hook names; each returns exactly what the router function returns.
 */
#include "shell/main_window_hooks.hpp"

#include "shell/bridge_script.hpp"
#include "shell/router.hpp"

namespace vexo::shell {

std::string main_window_init_script() { return bridge_script(); }

bool main_navigation(const platform::App& app, const std::string& panel_host, const Url& target) {
  return handle_main_navigation(app, panel_host, target);
}

bool main_new_window(const platform::App& app, const std::string& panel_host, const Url& target) {
  return handle_new_window(app, panel_host, target);
}

}  // namespace vexo::shell
