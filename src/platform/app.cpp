/*
 * Implements the App handle by forwarding each call to the shared AppCore, plus the headless
 * AppCore's own behaviour. AppCore keeps windows by label and managed state by type behind one
 * mutex. Its readers hand back shared pointers or freshly built vectors, so callers use them after
 * the lock is released. Without an event loop, exit and restart fail with a message. Directories
 * join a known folder with the identifier.
 */
#include "platform/app.hpp"

#include <boost/asio/post.hpp>
#include <cstdlib>

#include "platform/app_core.hpp"
#include "platform/known_folders.hpp"

namespace vexo::platform {

AppCore::~AppCore() = default;

WindowPtr AppCore::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowPtr> AppCore::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowPtr> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

void AppCore::add_window(const WindowPtr& w) {
  std::lock_guard lock(mutex_);
  windows_[w->label()] = w;
}

std::vector<std::string> AppCore::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Erases only when the entry under the label is still `which`: add_window overwrites by label, so
// a closing old window cannot remove a newer window that took its label.
void AppCore::remove_window(std::string_view label, const Window* which) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second.get() == which) windows_.erase(it);
}

// emplace keeps the first value for a type; a second one returns false and is dropped.
bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return state_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = state_.find(type);
  return it == state_.end() ? nullptr : it->second;
}

// The headless core has no loop to end, so both requests fail; restart passes its plan to
// abandon_restart for the error text.
Result AppCore::request_exit(int) { return std::unexpected(std::string("no event loop is running")); }

Result AppCore::restart(RestartPlan plan) { return std::unexpected(abandon_restart(plan, "no event loop is running")); }

App App::headless(std::string identifier) { return App(std::make_shared<AppCore>(std::move(identifier))); }

const std::string& App::identifier() const { return core_->identifier(); }
WindowPtr App::get_window(std::string_view label) const { return core_->window(label); }
bool App::manage_any(std::type_index t, std::shared_ptr<void> v) const { return core_->manage(t, std::move(v)); }
std::shared_ptr<void> App::state_any(std::type_index t) const { return core_->state(t); }

void App::spawn(std::function<void()> task) const {
  // Always queued on one of the core's six pool threads, never run inline.
  boost::asio::post(core_->pool(), std::move(task));
}
boost::asio::thread_pool& App::runtime() const { return core_->pool(); }
void App::run_on_main(std::function<void()> fn) const { core_->post_main(std::move(fn)); }
bool App::on_main_thread() const { return core_->on_main(); }
void App::post_to_main(std::function<void()> fn) const { core_->queue_main(std::move(fn)); }
Result App::request_exit(int code) const { return core_->request_exit(code); }
Result App::restart(RestartPlan plan) const { return core_->restart(std::move(plan)); }

// An error from the known folder passes through unchanged; otherwise base "/r" and identifier "id"
// give "/r/id".
std::expected<std::filesystem::path, std::string> App::app_config_dir() const {
  auto base = roaming_app_data_dir();
  if (!base) return std::unexpected(base.error());
  return *base / identifier();
}

std::expected<std::filesystem::path, std::string> App::app_log_dir() const {
  auto base = local_app_data_dir();
  if (!base) return std::unexpected(base.error());
  return *base / identifier() / "logs";
}

}  // namespace vexo::platform
