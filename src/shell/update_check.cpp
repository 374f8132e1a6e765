#include "shell/update_check.hpp"

// Not built yet: the entry does nothing.
namespace vexo::shell {

void start_update_check(const platform::App&, bool) {}

}  // namespace vexo::shell
