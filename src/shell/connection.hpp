#pragma once
// Whether the panel's server answers, and so whether the main window shows the panel or the
// local status page.
#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "platform/app.hpp"

namespace vexo::shell {

inline constexpr std::string_view kConnectionUserAgent = "VEXO-Control-Desktop/2.0.7";
inline constexpr std::chrono::milliseconds kProbeTimeout{8000};
inline constexpr std::chrono::milliseconds kWatchdogPeriod{12000};
inline constexpr int kProbeMaxRedirects = 5;


// One GET of `target` (redirects followed up to kProbeMaxRedirects, only the response head
// read, a fresh connection every time). The status when it is 200 to 399; otherwise the
// failure text that the log shows.
std::expected<unsigned, std::string> check_panel(const std::optional<Url>& target,
                                                 std::chrono::milliseconds timeout = kProbeTimeout);

// Starts one check unless one runs already; shows the "connecting" page first when forced or
// not online. Returns at once.
void start_connection_check(platform::App app, bool force,
                            std::chrono::milliseconds probe_timeout = kProbeTimeout);
// The check itself (the body of the task that start_connection_check starts): the request,
// the shared flags, the log line and the page.
void connection_probe(platform::App app, bool force,
                      std::chrono::milliseconds probe_timeout = kProbeTimeout);
// Arms a repeating timer on the task runtime that starts an unforced check one period after
// the previous start, for the life of the process (or until `stop` is requested). Returns at
// once.
void connection_watchdog(platform::App app, std::chrono::milliseconds period = kWatchdogPeriod,
                         std::chrono::milliseconds probe_timeout = kProbeTimeout,
                         std::stop_token stop = {});

}  // namespace vexo::shell
