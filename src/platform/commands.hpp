#pragma once
// A page command as the native side sees it once admitted: its name, its named arguments and
// the channel on which it answers the page.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace vexo::platform {

struct CommandInvocation {
  std::string name;
  nlohmann::json args;  // object of named arguments
  std::function<void(nlohmann::json)> resolve;
  std::function<void(std::string)> reject;
};

}  // namespace vexo::platform
