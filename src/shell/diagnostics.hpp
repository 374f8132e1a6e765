#pragma once
#include <string>

#include "platform/app.hpp"

namespace vexo::shell {

inline constexpr const char* kDiagnosticsFileName = "desktop-diagnostics.txt";

// Resolves and creates the log directory, publishes it to the log writer, rewrites the
// diagnostics file and logs the start line.
platform::Result write_diagnostics(const platform::App& app);

// The diagnostics file's text (six lines).
std::string diagnostics_text(unsigned long long started_at_unix);

// Opens the log directory in the system's file browser.
void open_logs_dir(const platform::App& app);

}  // namespace vexo::shell
