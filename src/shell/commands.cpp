#include "shell/commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <string>

#include "context/permissions.hpp"
#include "obs/obs_commands.hpp"

namespace vexo::shell {

std::string command_unavailable_text(std::string_view command) {
  return "Polecenie " + std::string(command) + " nie jest jeszcze dostępne w tej wersji aplikacji.";
}

namespace {

// Runs one OBS command on the task runtime and answers the page that called it. The framework
// supplies the OBS state (the page never sends it).
void run_obs(platform::App app, platform::CommandInvocation invocation) {
  auto state = app.state<obs::ObsState>();
  if (!state) {
    invocation.reject(command_unavailable_text(invocation.name));
    return;
  }
  std::string name = invocation.name;
  nlohmann::json args = std::move(invocation.args);  // only ever moved: it can be nested deep
  boost::asio::co_spawn(app.runtime(), obs::run_obs_command(*state, std::move(name), std::move(args)),
                        [state, invocation = std::move(invocation)](std::exception_ptr error, obs::CommandResult result) {
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              invocation.reject(e.what());
                            } catch (...) {
                              invocation.reject("Nieznany błąd.");
                            }
                            return;
                          }
                          if (result) invocation.resolve(std::move(*result));
                          else invocation.reject(std::move(result.error()));
                        });
}

}  // namespace

const std::vector<std::pair<std::string_view, CommandTask>>& command_tasks() {
  static const auto tasks = [] {
    std::vector<std::pair<std::string_view, CommandTask>> out;
    for (std::string_view name : context::kObsCommandNames) out.emplace_back(name, run_obs);
    return out;
  }();
  return tasks;
}

}  // namespace vexo::shell
