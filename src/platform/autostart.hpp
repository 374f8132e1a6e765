#pragma once
// Start with the system: the Run key on Windows, an XDG autostart entry elsewhere. The program
// registers the component but never switches it on by itself.
#include <expected>
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace vexo::platform {

class Autostart {
 public:
  Autostart(std::string identifier, std::string display_name, std::vector<std::string> extra_args);
  Result enable() const;
  Result disable() const;
  std::expected<bool, std::string> is_enabled() const;

 private:
  std::string identifier_, display_name_;
  std::vector<std::string> extra_args_;
};

}  // namespace vexo::platform
