#pragma once
// Shared state behind every App handle. Internal to the framework layer.
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/app.hpp"
#include "platform/commands.hpp"

namespace vexo::platform {

class AppCore {
 public:
  explicit AppCore(std::string identifier) : identifier_(std::move(identifier)) {}
  virtual ~AppCore();

  const std::string& identifier() const { return identifier_; }
  boost::asio::thread_pool& pool() { return pool_; }

  WindowPtr window(std::string_view label) const;
  std::vector<WindowPtr> windows() const;
  void add_window(const WindowPtr& w);
  std::vector<std::string> window_labels() const;
  void remove_window(std::string_view label, const Window* which);

  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type) const;

  // Page commands: the admission decision and the program's dispatcher. Set before the event
  // loop starts and only read afterwards.
  void set_command_handlers(CommandAdmission admit, InvokeHandler handler) {
    admit_ = std::move(admit);
    invoke_ = std::move(handler);
  }
  bool admit_command(std::string_view command, const CommandCaller& caller) const {
    return admit_ && admit_(command, caller);
  }
  bool invoke(const App& app, CommandInvocation& invocation) const { return invoke_ && invoke_(app, invocation); }

  // Event-loop hooks; the headless core runs everything inline and cannot exit.
  virtual void post_main(std::function<void()> fn) { fn(); }
  virtual bool on_main() const { return true; }
  virtual void queue_main(std::function<void()> fn) { fn(); }
  virtual Result request_exit(int code);
  virtual Result restart(RestartPlan plan);

 private:
  std::string identifier_;
  boost::asio::thread_pool pool_{6};
  mutable std::mutex mutex_;
  std::map<std::string, WindowPtr, std::less<>> windows_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  CommandAdmission admit_;
  InvokeHandler invoke_;
};

}  // namespace vexo::platform
