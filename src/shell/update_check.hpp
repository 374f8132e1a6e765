#pragma once
// The update check: when it runs (the timer, the tray entry), that only one runs at a time,
// and what the user and the log are told. The updater component does the network, signature
// and installation work.
#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>

#include "platform/app.hpp"

namespace vexo::shell {

inline constexpr std::chrono::milliseconds kUpdateFirstCheck{15'000};
inline constexpr std::chrono::milliseconds kUpdatePeriod{900'000};
inline constexpr std::chrono::milliseconds kUpdaterTimeout{30'000};
// In the application directory: the version that did not come up after its installation.
inline constexpr const char* kFailedUpdateFile = "failed_update.json";

struct UpdateTimerPeriods {
  std::chrono::milliseconds first = kUpdateFirstCheck;  // after the timer starts
  std::chrono::milliseconds period = kUpdatePeriod;     // after each start request
};

// True while a check task holds its guard.
inline std::atomic<bool> update_in_progress{false};

// Starts one check as a detached task when the compiled key is configured; otherwise logs the
// WARN line (and, when the user asked, shows a toast). Returns at once.
void start_update_check(platform::App app, bool interactive);

// Starts an automatic check `first` after the call and then one every `period`, for the life of
// the process (or until `stop` is requested). Returns at once.
void update_check_timer(platform::App app, UpdateTimerPeriods periods = {}, std::stop_token stop = {});

// The check task: guard, check, download, verification, installation and restart, with every
// log line and toast. Returns when the check has ended (or the restart is under way); a fault
// anywhere ends it as the failure of the step it came from.
void run_update_check(platform::App app, std::string key, std::string endpoint, bool interactive) noexcept;

}  // namespace vexo::shell
