#pragma once
// Start with the system: the Run key on Windows, an XDG autostart entry elsewhere. The program
// registers the component but never switches it on by itself.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.hpp"

namespace vexo::platform {

// The Run entry's command line: the program in quotes, then every extra argument in quotes,
// escaped so that the C runtime and CommandLineToArgvW read it back unchanged (quotes and
// backslashes before them or at the end escaped). UTF-8 in, UTF-8 out.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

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
