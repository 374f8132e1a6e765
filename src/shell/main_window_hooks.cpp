#include "shell/main_window_hooks.hpp"

#include "common/text.hpp"
#include "shell/main_window.hpp"

namespace vexo::shell {

// Until the bridge router is wired in: local pages and the panel host only.
std::string main_window_init_script() { return {}; }

bool main_navigation(const platform::App&, const std::string& panel_host, const Url& target) {
  if (is_local_page_url(target)) return true;
  return target.scheme() == "https" && normalise_host(target.host()) == panel_host;
}

bool main_new_window(const platform::App&, const std::string&, const Url&) { return false; }

}  // namespace vexo::shell
