#pragma once
// What every test that drives real windows under Xvfb in its own process shares: a fresh home,
// the engine's test settings, running the event loop until something holds, script evaluation,
// loading a page, and waits whose failure tells what the web view was doing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/window.hpp"

class QWebEngineView;

namespace vexo::testing {

// Gives the process a fresh home so logs, settings and the web profile start empty.
std::filesystem::path isolate_home(const std::string& tag);

// Sets the engine's command line for this process, before the application is built: the test
// settings of the engine (see gui.cpp), then `extra` (host resolver rules, certificate pins).
void set_engine_flags(const std::string& extra = {});

// Runs the event loop until `done` holds or the limit passes; returns whether it held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the event loop for a while, for checks that something does not happen.
void settle(std::chrono::milliseconds period);

// Evaluates a script (statements allowed) in a window and returns its result as JSON text, the
// window layer's form; nothing when the window is gone or no answer came.
std::optional<std::string> eval_sync(const platform::WindowPtr& window, const std::string& script,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));

// The text `JSON.stringify(expr)` gives in the window (member order as the page made it).
std::optional<std::string> stringified(const platform::WindowPtr& window, const std::string& expr,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));
std::optional<std::string> stringified(QWebEngineView* view, const std::string& expr,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));

// The value of an expression; null when nothing came back. Json may be nlohmann::ordered_json
// where a test compares member order.
template <class Json = nlohmann::json, class Target>
Json eval_json(const Target& target, const std::string& expr,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto text = stringified(target, expr, limit);
  return text ? Json::parse(*text, nullptr, false) : Json();
}

// What a window's web view is doing, for a failure message: the address it shows and the one it
// was asked for, whether it is loading, its renderer process, the last load and renderer events
// (loads finished and with what result, renderer processes ended and how), and the address and
// ready state its document reports now.
std::string describe(const platform::WindowPtr& window);
std::string describe(QWebEngineView* view);

// Waits until the window shows exactly `address` (as the engine spells it) and its document has
// loaded completely; `part`: an address that contains it.
::testing::AssertionResult loaded(const platform::WindowPtr& window, const std::string& address,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20));
::testing::AssertionResult loaded_containing(const platform::WindowPtr& window, const std::string& part,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20));

// Navigates the window to `address` and waits until it is loaded there. When the window already
// shows it, it goes by `address?between` first, so that the old document cannot pass for the new.
::testing::AssertionResult load(const platform::WindowPtr& window, const std::string& address);

// The time left until `end`, at least a moment.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point end);

// Reports a wait that ran out as a test failure with the diagnosis of `window`.
void wait_failed(const platform::WindowPtr& window, const std::string& what, const std::string& last);

// Evaluates `expr` until `ready` holds on its value and returns the last value. A wait that runs
// out is a test failure that says what the page showed last and what the web view did.
template <class Json = nlohmann::json, class Ready>
Json wait_value(const platform::WindowPtr& window, const std::string& expr, Ready&& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Json value;
  const auto end = std::chrono::steady_clock::now() + limit;
  if (!pump_until([&] {
        value = eval_json<Json>(window, expr, left_until(end));
        return static_cast<bool>(ready(value));
      },
                  limit))
    wait_failed(window, expr, value.dump());
  return value;
}

}  // namespace vexo::testing
