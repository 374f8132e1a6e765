#pragma once
// The Qt side of the application core. Internal to the framework layer.
#include <QPointer>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/app_core.hpp"
#include "platform/application.hpp"

class QWebEngineProfile;

namespace vexo::platform {

class SingleInstance;

class QtAppCore : public AppCore {
 public:
  QtAppCore(std::string identifier, ApplicationConfig config);
  ~QtAppCore() override;

  void post_main(std::function<void()> fn) override;
  bool on_main() const override;
  void queue_main(std::function<void()> fn) override;
  Result request_exit(int code) override;
  Result restart(RestartPlan plan) override;

  const ApplicationConfig& config() const { return config_; }
  QWebEngineProfile* profile();
  void set_window_event_handler(WindowEventHandler h) { window_event_ = std::move(h); }
  void window_event(const WindowPtr& w, WindowEvent& e) {
    if (window_event_) window_event_(w, e);
  }
  void set_single_instance(SingleInstance* si) { single_instance_ = si; }
  void release_single_instance();
  // The program file as it was at start, which a restart runs again.
  void set_executable(QString path) { executable_ = std::move(path); }
  const QString& executable() const { return executable_; }
  // The restart asked for, once the event loop has ended.
  std::optional<RestartPlan> take_restart();
  QWebEngineProfile* profile_for_shutdown() { auto* p = profile_; profile_ = nullptr; return p; }
  // Makes a fresh profile on storage folders of its own and returns the old one; the caller
  // moves every page off the old one, deletes it, then calls remove_stale_storage().
  QWebEngineProfile* renew_profile();
  // Removes every storage and cache folder of the web profile but the current one's.
  void remove_stale_storage();

 private:
  ApplicationConfig config_;
  QWebEngineProfile* profile_ = nullptr;
  // Which storage folders the profile uses: 0 the original ones, n "storage-n" and "cache-n".
  int profile_generation_ = -1;
  WindowEventHandler window_event_;
  SingleInstance* single_instance_ = nullptr;
  QString executable_;
  std::mutex restart_mutex_;
  std::optional<RestartPlan> restart_;
};

}  // namespace vexo::platform
