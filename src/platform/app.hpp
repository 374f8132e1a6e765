#pragma once
// The application handle: windows by label, managed state by type, the task runtime, the
// event-loop thread, exit and restart. Cheap to copy; every copy refers to the same application.
#include <boost/asio/thread_pool.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "platform/restart.hpp"
#include "platform/window.hpp"

namespace vexo::platform {

class AppCore;

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // An application without an event loop or windows, for code that only needs state,
  // directories and the task runtime (tools and tests).
  static App headless(std::string identifier);

  const std::string& identifier() const;

  // Windows by label; nullptr when there is none.
  WindowPtr get_window(std::string_view label) const;

  // Managed state: one value per type, kept for the life of the process. A second value of a
  // type already managed is refused (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  // Detached task on the asynchronous runtime.
  void spawn(std::function<void()> task) const;
  boost::asio::thread_pool& runtime() const;

  // Runs `fn` on the event-loop thread (at once when already there, else queued).
  void run_on_main(std::function<void()> fn) const;
  bool on_main_thread() const;
  // Queues `fn` for the event-loop thread even when called there, behind what is already
  // queued (for work that must not run inside the current callback).
  void post_to_main(std::function<void()> fn) const;

  // Ends the event loop; the process exits with `code`.
  Result request_exit(int code) const;
  // Ends the event loop; once the program has ended as it always does (windows closed, web
  // profile written, single-instance endpoint released), it is started again with the same
  // arguments as `plan` says (restart.hpp). Fails only when no event loop runs.
  Result restart(RestartPlan plan = {}) const;

  // Roaming application data + identifier (settings files).
  std::expected<std::filesystem::path, std::string> app_config_dir() const;
  // Local application data + identifier + "logs".
  std::expected<std::filesystem::path, std::string> app_log_dir() const;

  AppCore& core() const { return *core_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

}  // namespace vexo::platform
