#pragma once
// The program's one log writer: appends "{unix seconds} [{level}] {message}\n" to
// vexo-control-desktop.log in the log directory. Lines written before the directory is set are
// dropped; every failure is silent.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

inline constexpr std::string_view kLogFileName = "vexo-control-desktop.log";

void write_log(std::string_view level, std::string_view message);

// Set once; later calls keep the first value. Returns the directory in force.
const std::filesystem::path& set_log_dir(const std::filesystem::path& dir);
// The directory, or nullopt before it was set.
std::optional<std::filesystem::path> log_dir();

// Whole seconds since the Unix epoch, 0 when the clock reads earlier.
unsigned long long unix_seconds_now();

// The line write_log appends, without I/O (exposed for tests).
std::string format_log_line(unsigned long long unix_seconds, std::string_view level,
                            std::string_view message);

}  // namespace vexo
