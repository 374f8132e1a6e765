#include "shell/commands.hpp"

#include <string>

#include "context/permissions.hpp"

namespace vexo::shell {

std::string command_unavailable_text(std::string_view command) {
  return "Polecenie " + std::string(command) + " nie jest jeszcze dostępne w tej wersji aplikacji.";
}

const std::vector<std::pair<std::string_view, CommandTask>>& command_tasks() {
  static const auto tasks = [] {
    std::vector<std::pair<std::string_view, CommandTask>> out;
    for (std::string_view name : context::kObsCommandNames) {
      // Until the OBS commands are built every one of them fails plainly: none pretends to work.
      out.emplace_back(name, [name](platform::App, platform::CommandInvocation invocation) {
        invocation.reject(command_unavailable_text(name));
      });
    }
    return out;
  }();
  return tasks;
}

}  // namespace vexo::shell
