#pragma once
// The program's page commands: each OBS command name and the task that answers it. The one
// place where a command is plugged in.
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/commands.hpp"

namespace vexo::shell {

// Runs detached on the task runtime and answers the page through the invocation itself.
using CommandTask = std::function<void(platform::App app, platform::CommandInvocation invocation)>;

// The ten OBS commands with their tasks, in the order of the `obs-control` permission.
const std::vector<std::pair<std::string_view, CommandTask>>& command_tasks();

// Answer of a command whose feature is not in this build.
std::string command_unavailable_text(std::string_view command);

}  // namespace vexo::shell
