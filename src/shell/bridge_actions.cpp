/*
 * Keeps one process-wide BridgeActions table under a mutex: setting replaces it whole, and reading
 * returns a copy used outside the lock.
 */
#include "shell/bridge_actions.hpp"

#include <mutex>

namespace vexo::shell {
namespace {
std::mutex g_mutex;
BridgeActions g_actions;
}  // namespace

void set_bridge_actions(BridgeActions actions) {
  std::lock_guard lock(g_mutex);
  g_actions = std::move(actions);
}

BridgeActions bridge_actions() {
  std::lock_guard lock(g_mutex);
  return g_actions;
}

}  // namespace vexo::shell
