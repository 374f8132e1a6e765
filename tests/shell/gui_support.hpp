#pragma once
// Helpers for tests that drive real windows under Xvfb in this process.
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/window.hpp"

namespace vexo::testing {

// Gives the process a fresh home so logs, settings and the web profile start empty.
inline std::filesystem::path isolate_home(const std::string& tag) {
  auto root = std::filesystem::temp_directory_path() / ("vexo-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  return root;
}

// Runs the event loop until `done` holds or the limit passes; returns whether it held.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Evaluates a script in a window and waits for its JSON result.
inline std::optional<std::string> eval_sync(const platform::WindowPtr& window, const std::string& script) {
  std::optional<std::string> out;
  bool done = false;
  if (!window->eval_with_result(script, [&](std::string json) {
        out = std::move(json);
        done = true;
      }))
    return std::nullopt;
  if (!pump_until([&] { return done; })) return std::nullopt;
  return out;
}

}  // namespace vexo::testing
