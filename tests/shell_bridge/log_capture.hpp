#pragma once
// Reads what the program logged, from a log directory of the test's own.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/log.hpp"

namespace vexo::testing {

// Sets the process's log directory once (a fresh temporary folder) and returns the log file.
inline std::filesystem::path test_log_file() {
  static const std::filesystem::path file = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("vexo-bridge-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return set_log_dir(dir) / std::string(kLogFileName);
  }();
  return file;
}

inline std::string whole_log() {
  std::ifstream in(test_log_file(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines logged after it was made.
class LogMark {
 public:
  LogMark() : start_(whole_log().size()) {}
  std::string since() const {
    std::string all = whole_log();
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

 private:
  size_t start_;
};

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Polls until `done` holds or the limit passes; returns whether it held.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vexo::testing
